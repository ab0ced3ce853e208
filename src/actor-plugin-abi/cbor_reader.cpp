#include "actor-plugin-abi/cbor_reader.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "actor-plugin-abi/cbor_float.hpp"
#include "util/text.hpp"

namespace korvane::abi::codec {

std::string CborReadError::message() const { return reason + " at offset " + std::to_string(offset); }

namespace {

constexpr std::uint8_t kBreak = 0xFF;
constexpr unsigned kIndefinite = 31;

class Reader {
 public:
  Reader(std::span<const std::uint8_t> in, CborReadLimits limits) : p_(in.data()), n_(in.size()), limits_(limits) {}

  std::expected<CborValue, CborReadError> item(std::size_t depth) {
    std::size_t start = pos_;
    if (pos_ >= n_) return fail(start, "unexpected end of input");
    std::uint8_t initial = p_[pos_++];
    unsigned major = initial >> 5, info = initial & 0x1F;
    if (major == 7) return simple(start, info);
    if (info == kIndefinite) {
      switch (major) {
        case 2: case 3: return indefinite_string(start, major);
        case 4: return array(start, depth, std::nullopt);
        case 5: return map(start, depth, std::nullopt);
        default: return fail(start, "indefinite length not allowed for major type " + std::to_string(major));
      }
    }
    auto arg = argument(start, info);
    if (!arg) return std::unexpected(arg.error());
    switch (major) {
      case 0: return CborValue(CborInteger{false, *arg});
      case 1: return CborValue(CborInteger{true, *arg});
      case 2: {
        auto s = take(start, *arg);
        if (!s) return std::unexpected(s.error());
        return CborValue(CborBytes{{s->begin(), s->end()}});
      }
      case 3: {
        auto s = take(start, *arg);
        if (!s) return std::unexpected(s.error());
        auto text = std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
        if (auto bad = util::validate_utf8(text)) return fail(start, "invalid text string: " + bad->message());
        return CborValue(std::string(text));
      }
      case 4: return array(start, depth, *arg);
      case 5: return map(start, depth, *arg);
      default: return tag(start, depth, *arg);
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  static std::unexpected<CborReadError> fail(std::size_t at, std::string reason) {
    return std::unexpected(CborReadError{std::move(reason), at});
  }

  std::expected<std::uint64_t, CborReadError> argument(std::size_t start, unsigned info) {
    if (info < 24) return info;
    if (info > 27) return fail(start, "reserved additional information " + std::to_string(info));
    std::size_t len = std::size_t{1} << (info - 24);
    if (n_ - pos_ < len) return fail(start, "unexpected end of input");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += len;
    return v;
  }

  std::expected<std::span<const std::uint8_t>, CborReadError> take(std::size_t start, std::uint64_t len) {
    if (len > n_ - pos_) return fail(start, "unexpected end of input");
    std::span<const std::uint8_t> s(p_ + pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return s;
  }

  // A container head may announce more elements than the input can hold;
  // never reserve more than one element per remaining byte.
  std::size_t reservable(std::uint64_t count) const { return static_cast<std::size_t>(std::min<std::uint64_t>(count, n_ - pos_)); }

  std::expected<bool, CborReadError> at_break(std::size_t start) {
    if (pos_ >= n_) return fail(start, "unexpected end of input");
    if (p_[pos_] != kBreak) return false;
    ++pos_;
    return true;
  }

  // `depth` counts the containers around an item; only containers count
  // against the limit, so max_depth nested arrays may still hold scalars.
  std::expected<void, CborReadError> open_container(std::size_t start, std::size_t depth) const {
    if (depth + 1 > limits_.max_depth) return fail(start, "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
    return {};
  }

  std::expected<CborValue, CborReadError> indefinite_string(std::size_t start, unsigned major) {
    std::string joined;
    for (;;) {
      auto end = at_break(start);
      if (!end) return std::unexpected(end.error());
      if (*end) break;
      std::size_t chunk_start = pos_;
      std::uint8_t initial = p_[pos_++];
      if ((initial >> 5) != major || (initial & 0x1F) == kIndefinite)
        return fail(chunk_start, "invalid chunk in indefinite-length string");
      auto len = argument(chunk_start, initial & 0x1F);
      if (!len) return std::unexpected(len.error());
      auto s = take(chunk_start, *len);
      if (!s) return std::unexpected(s.error());
      auto chunk = std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
      if (major == 3)
        if (auto bad = util::validate_utf8(chunk)) return fail(chunk_start, "invalid text string: " + bad->message());
      joined += chunk;
    }
    if (major == 3) return CborValue(std::move(joined));
    return CborValue(CborBytes{{joined.begin(), joined.end()}});
  }

  // One container: `count` elements (none: up to the break byte), each read
  // by `element`, which appends to `out`.
  template <class Container, class Element>
  std::expected<CborValue, CborReadError> container(std::size_t start, std::size_t depth,
                                                    std::optional<std::uint64_t> count, Element element) {
    if (auto ok = open_container(start, depth); !ok) return std::unexpected(ok.error());
    Container out;
    if (count) out.reserve(reservable(*count));
    for (std::uint64_t i = 0;; ++i) {
      if (count) {
        if (i == *count) break;
      } else {
        auto end = at_break(start);
        if (!end) return std::unexpected(end.error());
        if (*end) break;
      }
      if (auto ok = element(out); !ok) return std::unexpected(ok.error());
    }
    return CborValue(std::move(out));
  }

  std::expected<CborValue, CborReadError> array(std::size_t start, std::size_t depth, std::optional<std::uint64_t> count) {
    return container<CborArray>(start, depth, count, [&](CborArray& out) -> std::expected<void, CborReadError> {
      auto v = item(depth + 1);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
      return {};
    });
  }

  std::expected<CborValue, CborReadError> map(std::size_t start, std::size_t depth, std::optional<std::uint64_t> count) {
    return container<CborMap>(start, depth, count, [&](CborMap& out) -> std::expected<void, CborReadError> {
      auto k = item(depth + 1);
      if (!k) return std::unexpected(k.error());
      auto v = item(depth + 1);
      if (!v) return std::unexpected(v.error());
      out.push_back({std::move(*k), std::move(*v)});
      return {};
    });
  }

  std::expected<CborValue, CborReadError> tag(std::size_t start, std::size_t depth, std::uint64_t number) {
    if (auto ok = open_container(start, depth); !ok) return std::unexpected(ok.error());
    auto inner = item(depth + 1);
    if (!inner) return std::unexpected(inner.error());
    if (number == 2 || number == 3) {
      if (const auto* b = inner->as_bytes()) {
        // Bignums become plain integers when they fit, as the range promises.
        std::uint64_t v = 0;
        std::size_t significant = 0;
        for (auto byte : b->data) {
          if (significant == 0 && byte == 0) continue;
          if (++significant > 8) return fail(start, "bignum too large for the integer range");
          v = (v << 8) | byte;
        }
        return CborValue(CborInteger{number == 3, v});
      }
    }
    return CborValue(CborTag(number, std::move(*inner)));
  }

  std::expected<CborValue, CborReadError> simple(std::size_t start, unsigned info) {
    switch (info) {
      case 20: return CborValue(false);
      case 21: return CborValue(true);
      case 22: case 23: return CborValue();
      case 25: {
        auto a = argument(start, info);
        if (!a) return std::unexpected(a.error());
        return CborValue(half_to_double(static_cast<std::uint16_t>(*a)));
      }
      case 26: {
        auto a = argument(start, info);
        if (!a) return std::unexpected(a.error());
        return CborValue(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*a))));
      }
      case 27: {
        auto a = argument(start, info);
        if (!a) return std::unexpected(a.error());
        return CborValue(std::bit_cast<double>(*a));
      }
      case kIndefinite: return fail(start, "unexpected break");
      default: return fail(start, "unsupported simple value");
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  CborReadLimits limits_;
};

}  // namespace

std::expected<CborItem, CborReadError> read_cbor_item(std::span<const std::uint8_t> bytes, CborReadLimits limits) {
  Reader r(bytes, limits);
  // The top-level item is the first level: a bare scalar has depth 0, an
  // array holding scalars depth 1, so max_depth arrays deep is accepted.
  auto v = r.item(0);
  if (!v) return std::unexpected(v.error());
  return CborItem{std::move(*v), r.pos()};
}

std::expected<CborValue, CborReadError> read_cbor(std::span<const std::uint8_t> bytes, CborReadLimits limits) {
  auto item = read_cbor_item(bytes, limits);
  if (!item) return std::unexpected(item.error());
  return std::move(item->value);
}

}  // namespace korvane::abi::codec
