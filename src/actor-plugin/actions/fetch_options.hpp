// The options record of vmFetch, on its own so that the argument decoder's
// tests, fuzz target and benchmark read the action's own record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actor-plugin-abi/cbor_record.hpp"

namespace korvane::plugin::actions::network {

// Absent or null fields: "GET", no headers, an empty body. The body is an
// array of byte values only (no byte string, text or wrapper).
struct FetchOptions {
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::uint8_t>> body;
  static constexpr std::string_view record_name = "FetchOptions";
  static constexpr auto fields = std::tuple{abi::codec::field("method", &FetchOptions::method, abi::codec::defaulted),
                                            abi::codec::field("headers", &FetchOptions::headers, abi::codec::defaulted),
                                            abi::codec::field("body", &FetchOptions::body, abi::codec::defaulted)};
};

}  // namespace korvane::plugin::actions::network
