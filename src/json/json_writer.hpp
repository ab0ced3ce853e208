// Compact JSON text writer of the documents the plug-in sends: no white
// space, keys in the order written, texts escaped as the sidecar expects
// (short escapes for \b \t \n \f \r, \u00xx for other control characters,
// everything else as its UTF-8 bytes).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::json {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void unsigned_number(std::uint64_t value);
  void boolean(bool value);
  // A JSON value: objects with keys in ascending byte order.
  void value(const nlohmann::json& value);

  // A member with a value written by `write()`.
  template <std::invocable F>
  void member(std::string_view name, F&& write) {
    key(name);
    write();
  }
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, bool v) {
    key(name);
    boolean(v);
  }
  void member(std::string_view name, std::uint64_t v) {
    key(name);
    unsigned_number(v);
  }
  void member(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    begin_array();
    for (const auto& t : texts) string(t);
    end_array();
  }

 private:
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container
  bool after_key_ = false;
};

// The compact text of one JSON value.
std::string write_json(const nlohmann::json& value);

}  // namespace korvane::json
