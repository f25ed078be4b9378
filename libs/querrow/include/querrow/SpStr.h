// An owned text of the vault database library. The maker's library keeps wide
// texts; inside this code base texts are UTF-8, so SpStr holds UTF-8 and callers
// convert at the wire where a Part fixes UTF-16.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class SpStr {
 public:
  SpStr() = default;
  SpStr(std::string_view text) : text_(text) {}          // NOLINT: built from any text
  SpStr(const std::string& text) : text_(text) {}        // NOLINT
  SpStr(std::string&& text) : text_(std::move(text)) {}  // NOLINT
  SpStr(const char* text) : text_(text ? text : "") {}   // NOLINT

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  operator std::string_view() const { return text_; }  // NOLINT: read as a text

  friend bool operator==(const SpStr& a, const SpStr& b) = default;

 private:
  std::string text_;
};
