#include "api/src/json_out.hpp"

#include <charconv>
#include <cstring>

#include "api/src/http.hpp"
#include "core/src/float_text.hpp"
#include "core/src/json_text.hpp"

namespace korvan::api {

void JsonOut::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_ += ',';
  first_ = false;
}

JsonOut& JsonOut::open(char c) {
  separate();
  out_ += c;
  first_ = true;
  return *this;
}

JsonOut& JsonOut::close(char c) {
  out_ += c;
  first_ = false;
  return *this;
}

JsonOut& JsonOut::key(std::string_view name) {
  separate();
  core::append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonOut& JsonOut::string(std::string_view s) {
  separate();
  core::append_json_string(out_, s);
  return *this;
}

JsonOut& JsonOut::number(std::uint64_t n) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

JsonOut& JsonOut::number(double d) {
  separate();
  if (d != d || d - d != 0) out_ += "null";
  else out_ += core::format_float_shortest(d);
  return *this;
}

JsonOut& JsonOut::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonOut& JsonOut::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

}  // namespace korvan::api
