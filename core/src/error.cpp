#include "core/src/error.hpp"

// Frames are symbolised with the compiler's libbacktrace (DWARF line tables).
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace korvan::core {

namespace {

// With KORVAN_BACKTRACE=1 in the environment every error captures the stack
// of the thread that makes it. The trace rides at the end of the frame list
// under this category's code: it is no cause, so the cause lists skip it and
// the report prints it last.
class BacktraceCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "backtrace"; }
  std::string message(int) const override { return "stack backtrace"; }
};

const std::error_category& backtrace_category() {
  static const BacktraceCategory category;
  return category;
}

bool is_backtrace(const Error::Frame& f) { return &f.code.category() == &backtrace_category() && f.code.value() == 1; }

bool backtraces_enabled() {
  const char* v = std::getenv("KORVAN_BACKTRACE");
  return v && std::string_view(v) == "1";
}

}  // namespace

Error Error::make(std::string message, std::error_code code) {
  Error e;
  e.frames_.push_back(Frame{std::move(message), code});
  if (backtraces_enabled()) {
    // Skips this function's own frame.
    std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 128));
    while (!trace.empty() && std::isspace(static_cast<unsigned char>(trace.back()))) trace.pop_back();
    e.frames_.push_back(Frame{std::move(trace), std::error_code(1, backtrace_category())});
  }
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

Error Error::with_attachment(std::string name, std::string value) && {
  for (auto& [n, v] : attachments_)
    if (n == name) {
      v = std::move(value);
      return std::move(*this);
    }
  attachments_.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

const std::string* Error::attachment(std::string_view name) const {
  for (const auto& [n, v] : attachments_)
    if (n == name) return &v;
  return nullptr;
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
    if (!is_backtrace(frames_[i]) && !restates(i)) out.push_back(frames_[i].message);
  return out;
}

std::string Error::flat() const {
  std::string out = message();
  for (size_t i = 1; i < frames_.size(); ++i)
    if (!is_backtrace(frames_[i]) && !restates(i)) out += ": " + frames_[i].message;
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
  if (!causes.empty()) out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    ";
    append_indented(out, causes[0], "    ");
  } else {
    for (size_t i = 0; i < causes.size(); ++i) {
      char num[32];
      std::snprintf(num, sizeof num, "%5zu: ", i);
      out += num;
      append_indented(out, causes[i], "       ");
    }
  }
  for (const auto& f : err.frames())
    if (is_backtrace(f)) out += "\nStack backtrace:\n" + f.message + "\n";
  return out;
}

void check_failed(const char* expr, const char* file, int line) {
  std::fprintf(stderr, "korvan: internal invariant broken: %s (%s:%d)\n", expr, file, line);
  std::abort();
}

}  // namespace korvan::core
