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

bool Error::restates(size_t i) const {
  if (i == 0 || i >= frames_.size()) return false;
  const std::string& outer = frames_[i - 1].message;
  const std::string& inner = frames_[i].message;
  if (inner.empty() || outer == inner) return true;
  return outer.size() > inner.size() + 2 && outer.ends_with(inner) &&
         outer.compare(outer.size() - inner.size() - 2, 2, ": ") == 0;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < frames_.size(); ++i)
    if (!restates(i)) out.push_back(frames_[i].message);
  return out;
}

std::string Error::flat() const {
  std::string out = message();
  for (size_t i = 1; i < frames_.size(); ++i)
    if (!restates(i)) out += ": " + frames_[i].message;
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
  const std::vector<std::string> causes = err.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%5zu: ", i);
    out += num;
    append_indented(out, causes[i], "       ");
  }
  return out;
}

void check_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "korvan: internal invariant broken: %s (%s:%d)\n", expr, file, line);
  std::abort();
}

}  // namespace korvan::core
