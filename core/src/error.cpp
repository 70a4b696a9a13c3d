#include "core/src/error.hpp"

#include <cstdio>
#include <cstring>

namespace korvan::core {

Error Error::make(std::string message, std::error_code code) {
  Error e;
  e.frames_.push_back(Frame{std::move(message), code});
  return e;
}

Error Error::from_errno(int err) {
  return make(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")",
              std::error_code(err, std::system_category()));
}

Error Error::from_errno(int err, std::string what) {
  return from_errno(err).with_context(std::move(what));
}

Error Error::with_context(std::string context, std::error_code code) && {
  frames_.insert(frames_.begin(), Frame{std::move(context), code});
  return std::move(*this);
}

bool Error::has(std::error_code code) const {
  for (const auto& f : frames_)
    if (f.code == code) return true;
  return false;
}

std::error_code Error::find(const std::error_category& category) const {
  for (const auto& f : frames_)
    if (f.code && &f.code.category() == &category) return f.code;
  return {};
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < frames_.size(); ++i) out.push_back(frames_[i].message);
  return out;
}

std::string Error::flat() const {
  std::string out = message();
  for (size_t i = 1; i < frames_.size(); ++i) out += ": " + frames_[i].message;
  return out;
}

namespace {
void append_indented(std::string& out, const std::string& msg, const std::string& indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = msg.find('\n', start);
    std::string line = msg.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!first) out += indent;
    out += line;
    out += '\n';
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}
}  // namespace

std::string render_error_report(const Error& err) {
  std::string out = "Error: ";
  append_indented(out, err.message(), "");
  const auto& frames = err.frames();
  if (frames.size() == 1) return out;
  out += "\nCaused by:\n";
  if (frames.size() == 2) {
    out += "    ";
    append_indented(out, frames[1].message, "    ");
    return out;
  }
  for (size_t i = 1; i < frames.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%5zu: ", i - 1);
    out += num;
    append_indented(out, frames[i].message, "       ");
  }
  return out;
}

void check_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "korvan: internal invariant broken: %s (%s:%d)\n", expr, file, line);
  std::abort();
}

}  // namespace korvan::core
