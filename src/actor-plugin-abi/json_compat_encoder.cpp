#include "actor-plugin-abi/json_compat_encoder.hpp"

#include "util/base64.hpp"

namespace korvane::abi::codec {

namespace {
constexpr std::uint8_t kUint8ArrayPrefix[] = {0x82, 0x6B, '$', 'U', 'i', 'n', 't', '8', 'A', 'r', 'r', 'a', 'y'};
}  // namespace

void JsonCompatSerializer::write_bytes(std::span<const std::uint8_t> bytes) {
  auto& out = w_.buffer();
  out.insert(out.end(), std::begin(kUint8ArrayPrefix), std::end(kUint8ArrayPrefix));
  std::size_t len = util::base64_encoded_size(bytes.size());
  w_.write_head(3, len);
  std::size_t at = out.size();
  out.resize(at + len);
  util::base64_encode_into(bytes, reinterpret_cast<char*>(out.data() + at));
}

void JsonCompatSerializer::write_bytes_base64(std::string_view base64) {
  auto& out = w_.buffer();
  out.insert(out.end(), std::begin(kUint8ArrayPrefix), std::end(kUint8ArrayPrefix));
  w_.write_text(base64);
}

void JsonCompatSerializer::write_json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: write_null(); break;
    case T::boolean: write_bool(v.get<bool>()); break;
    case T::number_integer: write_i64(v.get<std::int64_t>()); break;
    case T::number_unsigned: write_u64(v.get<std::uint64_t>()); break;
    case T::number_float: write_f64(v.get<double>()); break;
    case T::string: write_text(v.get_ref<const std::string&>()); break;
    case T::binary: write_bytes(v.get_binary()); break;  // never a byte string
    case T::array:
      begin_seq(v.size());
      for (const auto& e : v) write_json(e);
      break;
    case T::object:
      // Objects are std::maps: iteration is already in ascending byte order.
      begin_map(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        write_text(it.key());
        write_json(it.value());
      }
      break;
  }
}

}  // namespace korvane::abi::codec
