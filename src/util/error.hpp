// The general error value: a cause plus the context texts wrapped around it
// on the way out, rendered outermost first and joined by ": ".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::util {

class Error {
 public:
  explicit Error(std::string cause) { texts_.push_back(std::move(cause)); }

  // Wraps the error in one more (outer) context text.
  Error& context(std::string text) & {
    texts_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    texts_.push_back(std::move(text));
    return std::move(*this);
  }

  const std::string& outermost() const { return texts_.back(); }
  const std::string& cause() const { return texts_.front(); }
  // Texts from the outermost context down to the cause.
  std::vector<std::string> chain() const { return {texts_.rbegin(), texts_.rend()}; }
  std::string chain_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> texts_;  // innermost (the cause) first
};

}  // namespace korvane::util
