/*
 * Reads a JSON contract document into typed records and keeps one process-wide copy of the
 * embedded one. Parsing first builds a JSON tree while watching for repeated keys, then small
 * readers walk the tree from the contract down to groups and dispatch targets. A reader reports a
 * bad value by throwing ReadError, which the parse function turns into an error string, so callers
 * get a result and no exception. The shared copy is built inside a static initializer that also
 * raises the parse counter.
 */
#include "bridge/bridge_contract.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

namespace korvane::bridge {

namespace {

using nlohmann::json;

struct ReadError {
  std::string text;
};

std::string type_word(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + j.dump() + "`";
    case json::value_t::string: return "string " + j.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "integer `" + j.dump() + "`";
  }
}

// The text names what was found and what was wanted, for example: invalid type: string "x",
// expected a boolean. It does not return, so callers need no branch after it.
[[noreturn]] void invalid_type(const json& j, std::string_view expected) {
  throw ReadError{"invalid type: " + type_word(j) + ", expected " + std::string(expected)};
}

// Field `index` of a record written as an object (by name) or an array (by position).
const json* field(const json& record, std::size_t index, const char* name, std::string_view what) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  // A position past the end counts as an absent field, so an array may leave out trailing optional
  // fields but cannot skip one in the middle.
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  invalid_type(record, what);
}

const json& required(const json& record, std::size_t index, const char* name, std::string_view what) {
  // The pointer is into the record, so the returned reference lives only as long as the parsed
  // document.
  const json* f = field(record, index, name, what);
  if (!f) throw ReadError{std::string("missing field `") + name + "`"};
  return *f;
}

std::string text(const json& j) {
  if (!j.is_string()) invalid_type(j, "a string");
  return j.get<std::string>();
}

std::vector<std::string> texts(const json& j) {
  if (!j.is_array()) invalid_type(j, "a sequence");
  std::vector<std::string> out;
  for (const auto& e : j) out.push_back(text(e));
  return out;
}

BridgeCallConvention convention(const json& j) {
  const std::string word = text(j);
  if (word == "sync") return BridgeCallConvention::Sync;
  if (word == "async") return BridgeCallConvention::Async;
  if (word == "syncPromise") return BridgeCallConvention::SyncPromise;
  throw ReadError{"unknown variant `" + word + "`, expected one of `sync`, `async`, `syncPromise`"};
}

// The positions match the array form: ["sync", ["string"], "void", ["log"]] reads the same as an
// object with the four names. Braced initializers run left to right, so with several bad fields
// the first in this order is the one reported.
BridgeContractGroup group(const json& j) {
  constexpr std::string_view what = "struct BridgeContractGroup";
  return {convention(required(j, 0, "convention", what)), texts(required(j, 1, "argumentTypes", what)),
          text(required(j, 2, "returnType", what)), texts(required(j, 3, "names", what))};
}

BridgeDispatchTarget target(const json& j) {
  constexpr std::string_view what = "struct BridgeDispatchTarget";
  BridgeDispatchTarget t{text(required(j, 0, "method", what))};
  // Only an absent field keeps the default of false; an explicit null is refused as not a boolean.
  if (const json* f = field(j, 1, "translateArgs", what)) {
    if (!f->is_boolean()) invalid_type(*f, "a boolean");
    t.translate_args = f->get<bool>();
  }
  return t;
}

BridgeContract contract(const json& j) {
  constexpr std::string_view what = "struct BridgeContract";
  BridgeContract c;
  const json& version = required(j, 0, "version", what);
  // The type test comes first, so the value is read only when it is a non-negative integer. -1 and
  // 1.0 fail the type test, and 4294967296 fails the range test, before the narrowing below could
  // wrap it.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > UINT32_MAX) invalid_type(version, "u32");
  c.version = version.get<std::uint32_t>();
  const json& groups = required(j, 1, "groups", what);
  if (!groups.is_array()) invalid_type(groups, "a sequence");
  for (const auto& g : groups) c.groups.push_back(group(g));
  if (const json* dispatch = field(j, 2, "dispatch", what)) {
    // Dispatch must be a map even when the contract itself is written as an array, since its keys
    // are the function names.
    if (!dispatch->is_object()) invalid_type(*dispatch, "a map");
    for (const auto& [name, t] : dispatch->items()) c.dispatch.emplace(name, target(t));
  }
  return c;
}

std::atomic<std::size_t> parse_count{0};

}  // namespace

std::expected<BridgeContract, std::string> parse_bridge_contract(std::string_view json_text) {
  // nlohmann keeps the last of two equal keys; the reader refuses them instead.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& value) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.back().insert(value.get<std::string>()).second &&
        duplicate.empty())
      duplicate = value.get<std::string>();
    // Returning true keeps every value in the tree; the watcher only observes.
    return true;
  };
  json doc = json::parse(json_text, watch, /*allow_exceptions=*/false);
  // Checked before the duplicate, so a text that breaks off after a repeated key is reported as
  // not JSON.
  if (doc.is_discarded()) return std::unexpected(std::string("the document is not JSON"));
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  try {
    return contract(doc);
  } catch (const ReadError& e) {
    return std::unexpected(e.text);
  }
}

const BridgeContract& bridge_contract() {
  // The language runs a static local's initializer once and makes other threads wait for it, so no
  // lock is needed here.
  static const BridgeContract contract = [] {
    // Relaxed order is enough because the counter guards no other data.
    parse_count.fetch_add(1, std::memory_order_relaxed);
    auto parsed = parse_bridge_contract(bridge_contract_document());
    if (!parsed) {
      std::fprintf(stderr, "bridge-contract.json must be valid: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return contract;
}

std::size_t bridge_contract_parse_count() { return parse_count.load(std::memory_order_relaxed); }

}  // namespace korvane::bridge
