/*
 * Decodes one CBOR item by recursive descent. Reader::item reads the head byte and dispatches on
 * its major type; arrays, maps and tags call it again with a greater depth, and strings and
 * numbers end the recursion. The methods share one read position, which moves forward only, so
 * each must consume exactly its own bytes before the next runs. The first error stops the read and
 * is passed up unchanged. CborCursor::item uses the same reader for whole subtrees.
 */
#include "actor-plugin-abi/cbor_reader.hpp"

#include <bit>
#include <string_view>

#include "actor-plugin-abi/cbor_float.hpp"
#include "util/text.hpp"

namespace korvane::abi::codec {

std::string CborReadError::message() const { return reason + " at offset " + std::to_string(offset); }

namespace {

// Major type 7 with additional information 31, the same value that marks an indefinite length in
// the other major types.
constexpr std::uint8_t kBreak = 0xFF;
constexpr unsigned kIndefinite = 31;

using Status = std::expected<void, CborReadError>;

std::unexpected<CborReadError> fail(std::size_t at, std::string reason) {
  return std::unexpected(CborReadError{std::move(reason), at});
}

Status check_utf8(std::size_t at, std::string_view text) {
  // Pure ASCII is valid UTF-8, so the full validation runs only for texts with other bytes.
  if (util::ascii_prefix(text) == text.size()) return {};
  if (auto bad = util::validate_utf8(text)) return fail(at, "invalid text string: " + bad->message());
  return {};
}

// Infinities and NaNs are widened by hand: a float-to-double conversion
// would quiet a signalling NaN, and writing the value back would then
// change its bits.
double single_to_double(std::uint32_t bits) {
  // Any exponent other than all ones means a finite value, which a double holds exactly, so the
  // plain conversion is enough.
  if ((bits & 0x7F800000u) != 0x7F800000u) return static_cast<double>(std::bit_cast<float>(bits));
  std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
  std::uint64_t mant = bits & 0x7FFFFFu;
  return std::bit_cast<double>(sign | (std::uint64_t{0x7FF} << 52) | (mant << 29));
}

// Builds the tree in place, so no value is moved once read.
class Reader {
 public:
  // Keeps a pointer into the input and copies nothing, so the bytes must outlive the reader.
  Reader(std::span<const std::uint8_t> in, CborReadLimits limits) : p_(in.data()), n_(in.size()), limits_(limits) {}

  // `depth` counts the containers around the item.
  Status item(std::size_t depth, CborValue& out) {
    // Remembered before anything is consumed, so that errors name the item's head and not the
    // place where reading stopped.
    std::size_t start = pos_;
    if (pos_ >= n_) return fail(start, "unexpected end of input");
    std::uint8_t initial = p_[pos_++];
    // The top three bits are the major type and the low five the additional information: 0x83 is
    // major 4 with 3, an array of three elements.
    unsigned major = initial >> 5, info = initial & 0x1F;
    // Major 7 must leave before the checks below, because its 31 is a break and not an indefinite
    // length, and its low values are not lengths or counts.
    if (major == 7) return simple(start, info, out);
    if (info == kIndefinite) {
      switch (major) {
        case 2: case 3: return indefinite_string(start, major, out);
        case 4: return array(start, depth, std::nullopt, out);
        case 5: return map(start, depth, std::nullopt, out);
        default: return fail(start, "indefinite length not allowed for major type " + std::to_string(major));
      }
    }
    auto arg = argument(start, info);
    if (!arg) return std::unexpected(arg.error());
    switch (major) {
      case 0: out.emplace<CborInteger>(false, *arg); return {};
      // The raw argument n is stored with the negative flag and stands for -1 - n, so 0x20 (n = 0)
      // is -1. This reaches -2^64, which no 64-bit signed integer could hold.
      case 1: out.emplace<CborInteger>(true, *arg); return {};
      case 2: {
        auto s = take(start, *arg);
        if (!s) return std::unexpected(s.error());
        out.emplace<CborBytes>().data.assign(s->begin(), s->end());
        return {};
      }
      case 3: {
        auto s = take(start, *arg);
        if (!s) return std::unexpected(s.error());
        auto text = std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
        if (auto ok = check_utf8(start, text); !ok) return ok;
        out.emplace<std::string>(text);
        return {};
      }
      case 4: return array(start, depth, *arg, out);
      case 5: return map(start, depth, *arg, out);
      // Only major 6 is left here, as 7 has returned earlier.
      default: return tag(start, depth, *arg, out);
    }
  }

  std::size_t pos() const { return pos_; }

 private:
  std::expected<std::uint64_t, CborReadError> argument(std::size_t start, unsigned info) {
    if (info < 24) return info;
    if (info > 27) return fail(start, "reserved additional information " + std::to_string(info));
    // Values 24 to 27 announce 1, 2, 4 or 8 further bytes, most significant first: 0x19 0x01 0xF4
    // yields 500.
    std::size_t len = std::size_t{1} << (info - 24);
    if (n_ - pos_ < len) return fail(start, "unexpected end of input");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += len;
    return v;
  }

  std::expected<std::span<const std::uint8_t>, CborReadError> take(std::size_t start, std::uint64_t len) {
    // Compared with the bytes left instead of adding `len` to the position, since a length near
    // 2^64 would make that sum wrap. It also ensures that the casts below lose nothing.
    if (len > n_ - pos_) return fail(start, "unexpected end of input");
    std::span<const std::uint8_t> s(p_ + pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return s;
  }

  // A container head may announce more elements than the input can hold;
  // never reserve more than one element per remaining byte.
  std::size_t reservable(std::uint64_t count) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, n_ - pos_));
  }

  // Gives true and consumes the break, or gives false and leaves the next item's head unread.
  // Running out of input is an error, reported at the start of the enclosing item.
  std::expected<bool, CborReadError> at_break(std::size_t start) {
    if (pos_ >= n_) return fail(start, "unexpected end of input");
    if (p_[pos_] != kBreak) return false;
    ++pos_;
    return true;
  }

  // Only containers count against the limit, so max_depth nested arrays may
  // still hold scalars.
  Status open_container(std::size_t start, std::size_t depth) const {
    // `depth` is 0 at the top, so with a limit of 256 a container at depth 255 is accepted and one
    // at 256 refused. A limit of 0 still admits scalars.
    if (depth + 1 > limits_.max_depth)
      return fail(start, "nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
    return {};
  }

  Status indefinite_string(std::size_t start, unsigned major, CborValue& out) {
    std::string joined;
    for (;;) {
      auto end = at_break(start);
      if (!end) return std::unexpected(end.error());
      if (*end) break;
      std::size_t chunk_start = pos_;
      std::uint8_t initial = p_[pos_++];
      // Chunks must be definite strings of the same major type, so indefinite strings cannot nest
      // and this loop needs no depth check.
      if ((initial >> 5) != major || (initial & 0x1F) == kIndefinite)
        return fail(chunk_start, "invalid chunk in indefinite-length string");
      auto len = argument(chunk_start, initial & 0x1F);
      if (!len) return std::unexpected(len.error());
      auto s = take(chunk_start, *len);
      if (!s) return std::unexpected(s.error());
      auto chunk = std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
      if (major == 3)
        if (auto ok = check_utf8(chunk_start, chunk); !ok) return ok;
      joined += chunk;
    }
    if (major == 3) out.emplace<std::string>(std::move(joined));
    else out.emplace<CborBytes>().data.assign(joined.begin(), joined.end());
    return {};
  }

  // One container: `count` elements (none: up to the break byte), each read
  // by `element` into a new slot at the end of `items`.
  template <class Container, class Element>
  Status container(std::size_t start, std::size_t depth, std::optional<std::uint64_t> count, CborValue& out,
                   Element element) {
    // Checked before any element is read, which is what bounds the recursion through item().
    if (auto ok = open_container(start, depth); !ok) return ok;
    auto& items = out.emplace<Container>();
    if (count) items.reserve(reservable(*count));
    for (std::uint64_t i = 0;; ++i) {
      if (count) {
        if (i == *count) break;
      } else {
        auto end = at_break(start);
        if (!end) return std::unexpected(end.error());
        if (*end) break;
      }
      // The slot is created first and filled in place. Nested reads write inside that slot and do
      // not grow `items`, so the reference stays valid. After a failure the partly filled tree
      // remains in `out`, for the caller to discard.
      if (auto ok = element(items.emplace_back()); !ok) return ok;
    }
    return {};
  }

  Status array(std::size_t start, std::size_t depth, std::optional<std::uint64_t> count, CborValue& out) {
    return container<CborArray>(start, depth, count, out, [&](CborValue& v) { return item(depth + 1, v); });
  }

  Status map(std::size_t start, std::size_t depth, std::optional<std::uint64_t> count, CborValue& out) {
    return container<CborMap>(start, depth, count, out, [&](CborEntry& e) -> Status {
      // A break is looked for only before a key. One that stands where a value is due reaches
      // simple() and fails, so an indefinite map cannot end with half an entry.
      if (auto ok = item(depth + 1, e.key); !ok) return ok;
      return item(depth + 1, e.value);
    });
  }

  Status tag(std::size_t start, std::size_t depth, std::uint64_t number, CborValue& out) {
    // A tag counts as a level like an array, since a chain of tags recurses just as deeply.
    if (auto ok = open_container(start, depth); !ok) return ok;
    CborValue inner;
    if (auto ok = item(depth + 1, inner); !ok) return ok;
    if (number == 2 || number == 3) {
      // Tags 2 and 3 around anything but a byte string are not treated as bignums and stay
      // ordinary tags.
      if (const auto* b = inner.as_bytes()) {
        // Bignums become plain integers when they fit, as the range promises.
        std::uint64_t v = 0;
        std::size_t significant = 0;
        for (auto byte : b->data) {
          // Leading zero bytes do not count towards the eight that fit: 00 01 00 gives 256, or
          // -257 under tag 3, and an empty byte string gives 0.
          if (significant == 0 && byte == 0) continue;
          if (++significant > 8) return fail(start, "bignum too large for the integer range");
          v = (v << 8) | byte;
        }
        out.emplace<CborInteger>(number == 3, v);
        return {};
      }
    }
    out.emplace<CborTag>(number, std::move(inner));
    return {};
  }

  Status simple(std::size_t start, unsigned info, CborValue& out) {
    switch (info) {
      case 20: case 21: out.emplace<bool>(info == 21); return {};
      case 22: case 23: out.emplace<std::monostate>(); return {};
      case 25: case 26: case 27: {
        // For 25 to 27 the argument is 2, 4 or 8 bytes long, exactly the width of a half, single
        // or double, so it delivers the raw float bits.
        auto a = argument(start, info);
        if (!a) return std::unexpected(a.error());
        double d = info == 25   ? half_to_double(static_cast<std::uint16_t>(*a))
                   : info == 26 ? single_to_double(static_cast<std::uint32_t>(*a))
                                : std::bit_cast<double>(*a);
        out.emplace<double>(d);
        return {};
      }
      // Reached when a break stands where an item is required, for example at the top level or
      // inside a definite-length array.
      case kIndefinite: return fail(start, "unexpected break");
      default: return fail(start, "unsupported simple value");
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  // Never exceeds n_, which the unsigned subtractions n_ - pos_ rely on.
  std::size_t pos_ = 0;
  CborReadLimits limits_;
};

}  // namespace

std::expected<CborItem, CborReadError> read_cbor_item(std::span<const std::uint8_t> bytes, CborReadLimits limits) {
  Reader r(bytes, limits);
  CborItem out;
  if (auto ok = r.item(0, out.value); !ok) return std::unexpected(ok.error());
  out.consumed = r.pos();
  return out;
}

std::optional<CborValue> CborCursor::item(std::size_t depth) {
  auto max = CborReadLimits{}.max_depth;
  // Keeps the subtraction below from wrapping. At depth 256 the remaining limit is 0: a scalar can
  // still be read, but no container.
  if (depth > max) return std::nullopt;
  auto read = read_cbor_item({p_, remaining()}, {.max_depth = max - depth});
  if (!read) return std::nullopt;
  // Advances only after a successful read, so a refused item leaves the cursor where it was.
  p_ += read->consumed;
  return std::move(read->value);
}

std::expected<CborValue, CborReadError> read_cbor(std::span<const std::uint8_t> bytes, CborReadLimits limits) {
  auto item = read_cbor_item(bytes, limits);
  // The consumed count is dropped here. A caller that must detect bytes after the item needs
  // read_cbor_item instead.
  if (!item) return std::unexpected(item.error());
  return std::move(item->value);
}

}  // namespace korvane::abi::codec
