// The debug rendering of protocol values, which error texts quote: records
// as `Name { field: value, ... }`, union variants as `Variant(Record { ... })`,
// texts quoted, absent optionals `None`, present ones `Some(...)`.
#pragma once

#include <string>

#include "sidecar-protocol/bare.hpp"
#include "util/text.hpp"

namespace korvane::protocol {

namespace bare {

// A trailing "_" only keeps a field name off a C++ keyword.
constexpr std::string_view field_name(std::string_view n) {
  return !n.empty() && n.back() == '_' ? n.substr(0, n.size() - 1) : n;
}

template <class T>
void render(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Enum<T>) {
    out += enum_name(v);
  } else if constexpr (FixedInt<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out += util::quote_debug(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      render(out, *v);
      out += ')';
    }
  } else if constexpr (IsList<T>::value) {  // data fields too: their bytes in decimal
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      render(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      render(out, k);
      out += ": ";
      render(out, x);
    }
    out += '}';
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (Record<A>) {
            out += record_name<A>();
            if constexpr (field_count<A>() > 0) {
              out += '(';
              render(out, alt);
              out += ')';
            }
          } else {
            render(out, alt);
          }
        },
        v);
  } else if constexpr (Record<T>) {
    out += record_name<T>();
    if constexpr (field_count<T>() > 0) {
      out += " { ";
      bool first = true;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        if (!first) out += ", ";
        first = false;
        out += field_name(d.name);
        out += ": ";
        render(out, v.*d.pointer);
      });
      out += " }";
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no debug rendering");
  }
}

}  // namespace bare

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  bare::render(out, v);
  return out;
}

}  // namespace korvane::protocol
