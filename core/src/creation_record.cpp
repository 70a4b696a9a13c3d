#include "core/src/creation_record.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace korvan::core {

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: count fields from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; field 22 is the start time.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    // A process that has ended but is not yet reaped by its parent (a
    // zombie, "Z"; "X" while it goes) runs no more.
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  try {
    return static_cast<std::uint64_t>(std::stoull(field));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CreatedThing CreatedThing::process(std::string what, pid_t pid) {
  return {Kind::Process, std::move(what), pid, process_start_time(pid).value_or(0)};
}

}  // namespace korvan::core
