// Decoded CBOR as a JSON value (SQL rows, replies read back by tools): maps
// need text keys, and byte strings have no JSON form.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "actor-plugin-abi/cbor_value.hpp"

namespace korvane::abi::codec {

// Fails on a byte string, a map key that is not text, or an integer below
// -2^63. Tags are transparent: the enclosed value is taken. A key given twice
// keeps its later value.
std::expected<nlohmann::json, std::string> cbor_to_json(const CborValue& v);
// The same, moving texts out of `v` instead of copying them.
std::expected<nlohmann::json, std::string> cbor_to_json(CborValue&& v);

}  // namespace korvane::abi::codec
