// Conversions between buffered trees and the system's JSON value type.
#include "json/json_reader.hpp"

#include "json/reader_detail.hpp"

namespace korvane::json {

using detail::fail;

namespace {

// Recurses once per nesting level, with `depth` counting the containers around `value`, so the
// root is at 0. Scalars convert at whatever depth they sit; only containers can fail.
Result<Node> from_json_at(const nlohmann::json& value, std::size_t depth) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      node.kind = Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      node.kind = Kind::Number;
      node.number = {Number::Type::Unsigned, value.get<std::uint64_t>(), 0, 0};
      break;
    case nlohmann::json::value_t::number_integer: {
      node.kind = Kind::Number;
      auto i = value.get<std::int64_t>();
      // An integer that is not negative becomes Unsigned however it was stored: a signed 5 gives
      // {Unsigned, 5, 0, 0}, while -3 gives {Signed, 0, -3, 0}. Equal integers thus have one form
      // in the tree.
      node.number = i >= 0 ? Number{Number::Type::Unsigned, static_cast<std::uint64_t>(i), 0, 0}
                           : Number{Number::Type::Signed, 0, i, 0};
      break;
    }
    case nlohmann::json::value_t::number_float:
      node.kind = Kind::Number;
      node.number = {Number::Type::Float, 0, 0, value.get<double>()};
      break;
    case nlohmann::json::value_t::string:
      node.kind = Kind::String;
      node.text = value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      node.kind = Kind::Array;
      for (auto byte : value.get_binary()) {
        Node item;
        item.kind = Kind::Number;
        item.number.u = byte;
        node.items.push_back(std::move(item));
      }
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      // Tested before a child is visited, which bounds the recursion: containers at depths 0 to
      // kMaxDepth - 1 pass, and one at kMaxDepth fails even when empty.
      if (depth >= kMaxDepth) return fail({"recursion limit exceeded", std::nullopt});
      bool is_array = value.is_array();
      node.kind = is_array ? Kind::Array : Kind::Object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto child = from_json_at(*it, depth + 1);
        // The first failing child ends the conversion; its error goes up unchanged and the
        // half-built node is dropped.
        if (!child) return child;
        // nlohmann's `key()` throws for an array iterator, so it is called for objects alone.
        if (is_array)
          node.items.push_back(std::move(*child));
        else
          node.members.emplace_back(it.key(), std::move(*child));
      }
      break;
    }
  }
  return node;
}

// One body for both: texts and keys are copied, or moved out of an rvalue.
template <class N>
nlohmann::json node_to_json(N&& node) {
  // `N` deduces to a reference for an lvalue and to plain `Node` for an rvalue, so the choice
  // between copy and move is made at compile time.
  constexpr bool move = !std::is_lvalue_reference_v<N>;
  // `decltype(auto)` keeps the result a reference, so a child reaches the recursive call as const
  // lvalue or rvalue and picks the same mode there.
  auto take = [](auto& v) -> decltype(auto) {
    if constexpr (move)
      return std::move(v);
    else
      return std::as_const(v);
  };
  switch (node.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return node.boolean;
    case Kind::Number:
      switch (node.number.type) {
        case Number::Type::Unsigned:
          return node.number.u;
        case Number::Type::Signed:
          return node.number.i;
        case Number::Type::Float:
          return node.number.f;
      }
      return nullptr;
    case Kind::String:
      return take(node.text);
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (auto& item : node.items) out.push_back(node_to_json(take(item)));
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // A repeated key keeps its last value: members a=1, a=2 give {"a":2}.
      for (auto& [key, value] : node.members) out[take(key)] = node_to_json(take(value));
      return out;
    }
  }
  return nullptr;
}

}  // namespace

nlohmann::json to_json(const Node& node) { return node_to_json(node); }
// The named parameter is itself an lvalue; without std::move this would deduce the copying form.
nlohmann::json to_json(Node&& node) { return node_to_json(std::move(node)); }

Result<Node> from_json(const nlohmann::json& value) { return from_json_at(value, 0); }

}  // namespace korvane::json
