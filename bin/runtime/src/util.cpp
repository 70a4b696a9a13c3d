#include "bin/runtime/src/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "core/src/process.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"
#include "spec/src/errors.hpp"
#include "spec/src/reader.hpp"
#include "spec/src/validate.hpp"

namespace korvan::cli {
namespace {

constexpr const char* kTarget = "korvan_runtime::util";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::variant<std::string, spec::SpecError> read_spec_text(const std::filesystem::path& path) {
  const std::string name = path.string();
  // O_NONBLOCK keeps a FIFO named like a spec from blocking the open; it is
  // refused below as not being a regular file.
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.get() < 0) return spec::SpecError::io(std::error_code(errno, std::generic_category()), name);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return spec::SpecError::io(std::error_code(errno, std::generic_category()), name);
  if (S_ISDIR(st.st_mode)) return spec::SpecError::io(std::error_code(EISDIR, std::generic_category()), name);
  if (!S_ISREG(st.st_mode))
    return spec::SpecError(spec::SpecError::Io{name, std::make_error_code(std::errc::invalid_argument),
                                   "not a regular file"});
  auto too_large = [&name] {
    return spec::SpecError(spec::SpecError::Io{name, std::make_error_code(std::errc::file_too_large),
                                   "file is larger than the limit of " + std::to_string(kMaxSpecBytes) + " bytes"});
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSpecBytes) return too_large();
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return spec::SpecError::io(std::error_code(errno, std::generic_category()), name);
    }
    if (n == 0) break;
    // The size can change while reading; the cap holds for what is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxSpecBytes) return too_large();
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!core::is_valid_utf8(text))
    return spec::SpecError(spec::SpecError::Io{name, std::make_error_code(std::errc::illegal_byte_sequence),
                                   "stream did not contain valid UTF-8"});
  return text;
}

std::vector<std::string> format_spec_list(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const auto& p : paths) lines.push_back("  - " + p.string());
  return lines;
}

core::Result<std::filesystem::path> find_spec_file(const std::optional<std::filesystem::path>& explicit_path,
                                                   const std::filesystem::path& dir) {
  if (explicit_path) return *explicit_path;

  static constexpr const char* kCandidates[] = {".korvan.yml", ".korvan.yaml", "korvan.yml", "korvan.yaml"};
  for (const char* name : kCandidates) {
    std::filesystem::path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
  }

  DIR* d = ::opendir(dir.c_str());
  if (!d)
    return core::Error::from_errno(errno).with_context("Failed to read directory: " + dir.string());
  std::vector<std::filesystem::path> found;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return core::Error::from_errno(err);
      }
      break;
    }
    std::string_view name = e->d_name;
    const bool qualifies = (name.size() >= 11 && ends_with(name, ".korvan.yml")) ||
                           (name.size() >= 12 && ends_with(name, ".korvan.yaml"));
    if (!qualifies) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return core::Error::from_errno(err);
      }
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type != DT_REG) continue;  // directories, symbolic links and others do not count
    found.push_back(dir / std::string(name));
  }
  ::closedir(d);
  std::stable_sort(found.begin(), found.end());

  if (found.empty())
    return core::Error::make(
        "No deployment spec found. Create a <name>.korvan.yml file (e.g. myapp.korvan.yml), or specify a path "
        "explicitly.");
  if (found.size() == 1) return found.front();
  std::string message = "Multiple deployment specs found. Specify which one to use:\n";
  const auto lines = format_spec_list(found);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) message += '\n';
    message += lines[i];
  }
  return core::Error::make(std::move(message));
}

core::Result<spec::DeploymentSpec> load_spec(const std::filesystem::path& path) {
  KORVAN_INFO(kTarget, "Parsing deployment spec", {{"path", path.string()}});
  const std::string context = "Failed to parse spec file: " + path.string();
  auto text = read_spec_text(path);
  if (auto* e = std::get_if<spec::SpecError>(&text)) return e->to_error().with_context(context);
  auto parsed = spec::read_and_validate_spec(std::get<std::string>(text));
  if (auto* e = std::get_if<spec::SpecError>(&parsed)) return e->to_error().with_context(context);
  auto& s = std::get<spec::DeploymentSpec>(parsed);
  KORVAN_INFO(kTarget, "Spec parsed successfully",
              {{"deployment", s.deployment}, {"version", s.version}, {"services", s.services.size()}});
  return std::move(s);
}

core::Result<spec::DeploymentSpec> load_spec(const std::filesystem::path& path, bool host_network) {
  auto loaded = load_spec(path);
  if (!loaded || !host_network) return loaded;
  if (auto refused = spec::check_host_network(*loaded))
    return spec::SpecError::validation(std::move(*refused))
        .to_error()
        .with_context("Spec file " + path.string() + " cannot run with --host-network");
  return loaded;
}

}  // namespace korvan::cli
