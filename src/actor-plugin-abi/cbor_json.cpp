/*
 * Walks a CBOR tree recursively and builds the matching JSON value. The first element without a
 * JSON form ends the whole conversion with its error, so no partial result is returned. One
 * template serves both public overloads, and the constness of its argument decides whether texts
 * are copied or moved.
 */
#include "actor-plugin-abi/cbor_json.hpp"

namespace korvane::abi::codec {

namespace {

// V is const CborValue (texts copied) or CborValue (texts moved out).
template <class V>
std::expected<nlohmann::json, std::string> to_json(V& v) {
  using K = CborValue::Kind;
  switch (v.kind()) {
    case K::null: return nlohmann::json();
    case K::boolean: return nlohmann::json(*v.as_bool());
    case K::integer: {
      const auto& i = *v.as_integer();
      // Stored as unsigned, so values from 2^63 to 2^64-1 keep their magnitude.
      if (!i.negative) return nlohmann::json(i.bits);
      if (auto s = i.as_i64()) return nlohmann::json(*s);
      return std::unexpected(std::string("integer below -2^63 has no JSON form"));
    }
    case K::floating: return nlohmann::json(*v.as_float());
    // On a const tree this move is a copy. On a mutable one it empties the source text, even if a
    // later element then fails.
    case K::text: return nlohmann::json(std::move(*v.as_text()));
    case K::bytes: return std::unexpected(std::string("byte string has no JSON form"));
    case K::tag: return to_json(v.as_tag()->value());
    case K::array: {
      auto out = nlohmann::json::array();
      for (auto& e : *v.as_array()) {
        auto j = to_json(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case K::map: {
      auto out = nlohmann::json::object();
      for (auto& [key, value] : *v.as_map()) {
        const auto* k = key.as_text();
        if (!k) return std::unexpected(std::string("map key is not text"));
        auto j = to_json(value);
        if (!j) return j;
        out[*k] = std::move(*j);
      }
      return out;
    }
  }
  return nlohmann::json();
}

}  // namespace

// `v` is an lvalue in both overloads, so V is deduced as const CborValue here and as CborValue
// below.
std::expected<nlohmann::json, std::string> cbor_to_json(const CborValue& v) { return to_json(v); }
std::expected<nlohmann::json, std::string> cbor_to_json(CborValue&& v) { return to_json(v); }

}  // namespace korvane::abi::codec
