#include "observability/src/filter.hpp"

#include <algorithm>
#include <cctype>

namespace korvan::obs {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A parsed level text; `level` is empty for "off".
struct ParsedLevel {
  bool ok = false;
  std::optional<Level> level;
};

ParsedLevel parse_level(std::string_view s) {
  if (iequals(s, "off") || s == "0") return {true, std::nullopt};
  if (iequals(s, "error") || s == "1") return {true, Level::Error};
  if (iequals(s, "warn") || s == "2") return {true, Level::Warn};
  if (iequals(s, "info") || s == "3") return {true, Level::Info};
  if (iequals(s, "debug") || s == "4") return {true, Level::Debug};
  if (iequals(s, "trace") || s == "5") return {true, Level::Trace};
  return {};
}

// Targets are module-path-like names; anything else (span selectors in
// brackets, spaces, quotes) is not supported.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.' || c == '/';
  });
}

bool more_verbose(std::optional<Level> a, std::optional<Level> b) {
  if (!a) return false;
  if (!b) return true;
  return *a < *b;
}

}  // namespace

core::Result<void> Filter::add(Filter& f, std::string_view raw) {
  std::string_view d = trim(raw);
  auto bad = [&](std::string_view why) {
    return core::Error::make("invalid filter directive '" + std::string(d) + "': " +
                             std::string(why));
  };
  size_t eq = d.find('=');
  if (eq == std::string_view::npos) {
    if (auto parsed = parse_level(d); parsed.ok) {
      f.has_default_ = true;
      f.default_ = parsed.level;
      return {};
    }
    if (!valid_target(d)) return bad("not a level or a target name");
    f.directives_.push_back({std::string(d), Level::Trace});
    return {};
  }
  std::string_view target = trim(d.substr(0, eq));
  std::string_view level_text = trim(d.substr(eq + 1));
  if (!valid_target(target)) return bad("invalid target name");
  auto parsed = parse_level(level_text);
  if (!parsed.ok) return bad("invalid level '" + std::string(level_text) + "'");
  f.directives_.push_back({std::string(target), parsed.level});
  return {};
}

void Filter::finish() {
  // A later directive for the same target replaces an earlier one.
  std::vector<Directive> unique;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it)
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Directive& d) { return d.target == it->target; }))
      unique.push_back(*it);
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  directives_ = std::move(unique);
  max_level_ = has_default_ ? default_ : std::nullopt;
  for (const auto& d : directives_)
    if (more_verbose(d.level, max_level_)) max_level_ = d.level;
}

core::Result<Filter> Filter::parse_strict(std::string_view text) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == text.npos ? text.npos : comma - start);
    if (!trim(part).empty()) KORVAN_TRY(add(f, part));
    if (comma == text.npos) break;
    start = comma + 1;
  }
  f.finish();
  return f;
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>* warnings) {
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == text.npos ? text.npos : comma - start);
    if (!trim(part).empty()) {
      auto r = add(f, part);
      if (!r && warnings) warnings->push_back(r.error().message());
    }
    if (comma == text.npos) break;
    start = comma + 1;
  }
  f.finish();
  return f;
}

Filter Filter::at_level(Level level) {
  Filter f;
  f.has_default_ = true;
  f.default_ = level;
  f.finish();
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (!max_level_ || level < *max_level_) return false;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return d.level && level >= *d.level;
  }
  return has_default_ && default_ && level >= *default_;
}

}  // namespace korvan::obs
