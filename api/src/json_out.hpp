#pragma once
// Compact JSON written straight into a string, members in the order the code
// writes them. Answers are built on every request, so this avoids building a
// document tree first. Strings are written by core::append_json_string.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::api {

class JsonOut {
 public:
  JsonOut() { out_.reserve(256); }

  JsonOut& begin_object() { return open('{'); }
  JsonOut& end_object() { return close('}'); }
  JsonOut& begin_array() { return open('['); }
  JsonOut& end_array() { return close(']'); }
  // A member name; the member's value follows.
  JsonOut& key(std::string_view name);

  JsonOut& string(std::string_view s);
  JsonOut& number(std::uint64_t n);
  // Finite values in their shortest form ("0.0" for zero); others as null.
  JsonOut& number(double d);
  JsonOut& null();
  JsonOut& boolean(bool b);

  void reserve(std::size_t n) { out_.reserve(n); }
  std::string take() && { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  JsonOut& open(char c);
  JsonOut& close(char c);
  void separate();

  std::string out_;
  bool first_ = true;     // nothing written yet in the current container
  bool after_key_ = false;
};

}  // namespace korvan::api
