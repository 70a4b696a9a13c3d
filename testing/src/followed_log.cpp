#include "testing/src/followed_log.hpp"

#include <charconv>

namespace korvan::testing {

namespace {

constexpr std::string_view kGapHead = "-- ";
constexpr std::string_view kGapTail = " bytes skipped: rotated away before they could be read --";

std::optional<std::uint64_t> gap_bytes(std::string_view line) {
  if (!line.starts_with(kGapHead) || !line.ends_with(kGapTail)) return std::nullopt;
  std::string_view digits = line.substr(kGapHead.size(), line.size() - kGapHead.size() - kGapTail.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

FollowedLog check_followed_log(std::string_view written, const std::vector<std::string>& shown) {
  FollowedLog out;
  std::size_t at = 0;
  // A line shown just before a gap whose line end the stream has next: that
  // end was read (a whole line) or is the gap's first byte (a piece); the
  // line after the gap tells which.
  bool end_in_doubt = false;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const std::string& line = shown[i];
    const std::string where = "line " + std::to_string(i) + " (\"" + line + "\") at byte " + std::to_string(at);
    if (auto n = gap_bytes(line)) {
      if (end_in_doubt) {
        end_in_doubt = false;
        const bool read = i + 1 < shown.size()
                              ? written.substr(at + 1 + *n, shown[i + 1].size()) == shown[i + 1]
                              : at + 1 + *n == written.size();
        if (read) ++at;
      }
      if (at + *n > written.size()) {
        out.error = where + ": skips past the end of the stream";
        return out;
      }
      at += *n;
      ++out.gaps;
      out.skipped += *n;
      continue;
    }
    if (written.substr(at, line.size()) != line) {
      out.error = where + ": the stream has \"" + std::string(written.substr(at, line.size())) + "\" there";
      return out;
    }
    at += line.size();
    const bool gap_next = i + 1 < shown.size() && gap_bytes(shown[i + 1]);
    if (at < written.size() && written[at] == '\n' && gap_next) {
      end_in_doubt = true;
    } else if (at < written.size() && written[at] == '\n') {
      ++at;
    } else if (i + 1 >= shown.size() || !gap_bytes(shown[i + 1])) {
      // Only a gap may cut a line.
      out.error = where + ": a piece of a line with no gap after it";
      return out;
    }
  }
  if (at != written.size()) out.error = "the stream goes on past byte " + std::to_string(at) + " unshown";
  return out;
}

}  // namespace korvan::testing
