// The bridge contract: the functions a guest's JavaScript runtime may call
// and the sidecar method each goes to. Parsed once per process.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge {

enum class BridgeCallConvention { Sync, Async, SyncPromise };

struct BridgeContractGroup {
  BridgeCallConvention convention{};
  std::vector<std::string> argument_types{};
  std::string return_type{};
  std::vector<std::string> names{};
};

struct BridgeDispatchTarget {
  std::string method{};
  bool translate_args = false;
};

struct BridgeContract {
  std::uint32_t version = 0;
  std::vector<BridgeContractGroup> groups{};              // document order
  std::map<std::string, BridgeDispatchTarget> dispatch{};  // by function name
};

// The process-wide contract, parsed from the embedded document on first use
// (once, whichever thread comes first). A document that does not read is a
// defective build: the process stops with "bridge-contract.json must be valid".
const BridgeContract& bridge_contract();

// The embedded JSON text.
std::string_view bridge_contract_document();

// Reads a contract document: each record as a JSON object (unknown keys
// skipped, a key given twice refused) or as an array of its fields in order.
std::expected<BridgeContract, std::string> parse_bridge_contract(std::string_view json_text);

// How many times the embedded document has been parsed (tests: exactly once).
std::size_t bridge_contract_parse_count();

}  // namespace korvane::bridge
