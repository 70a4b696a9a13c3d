#include "overlay/src/address_pool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "core/src/process.hpp"

namespace korvan::overlay {

namespace {

using boost::asio::ip::address_v4;

struct Holding {
  long pid = 0;
  std::string owner;
};

bool is_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::uint32_t number_of(address_v4 a) { return a.to_uint() - address_v4({10, 200, 0, 0}).to_uint(); }

// Lines "{address} {pid} {owner}"; unreadable lines are dropped (the file is
// only ever written whole, so they can only come from outside tampering).
std::map<std::uint32_t, Holding> parse(const std::string& text) {
  std::map<std::uint32_t, Holding> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string addr;
    Holding h;
    if (!(fields >> addr >> h.pid >> h.owner)) continue;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(addr, ec);
    if (ec) continue;
    const std::uint32_t n = number_of(a);
    if (n == 0 || n > AddressPool::kSize) continue;
    out[n] = h;
  }
  return out;
}

// Holds the exclusive lock on the lock file for its lifetime.
class FileLock {
 public:
  static core::Result<FileLock> take(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return core::Error::from_errno(errno, "Failed to open " + path.string());
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return core::Error::from_errno(errno, "Failed to lock " + path.string());
    }
    return FileLock(std::move(fd));
  }

 private:
  explicit FileLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;  // closing it releases the lock
};

core::Result<std::map<std::uint32_t, Holding>> load(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::map<std::uint32_t, Holding>{};
    return core::Error::make("Failed to read " + file.string());
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto holdings = parse(ss.str());
  // Holdings of processes that ended are free again.
  std::erase_if(holdings, [](const auto& kv) { return !is_alive(kv.second.pid); });
  return holdings;
}

// Written to a temporary file, synced and renamed, so a crash leaves the old
// or the new table, never half of one.
core::Status store(const std::filesystem::path& file, const std::map<std::uint32_t, Holding>& holdings) {
  std::string text;
  for (const auto& [n, h] : holdings)
    text += AddressPool::address_of(n).to_string() + " " + std::to_string(h.pid) + " " + h.owner + "\n";
  const auto tmp = file.string() + ".tmp";
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return core::Error::from_errno(errno, "Failed to write " + tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno, "Failed to write " + tmp);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return core::Error::from_errno(errno, "Failed to write " + tmp);
  fd.reset();
  if (::rename(tmp.c_str(), file.c_str()) != 0) return core::Error::from_errno(errno, "Failed to write " + file.string());
  return core::ok();
}

}  // namespace

AddressPool::AddressPool(std::filesystem::path state_dir)
    : dir_(std::move(state_dir) / "overlay"), file_(dir_ / "addresses"), lock_(dir_ / "addresses.lock") {}

address_v4 AddressPool::address_of(std::uint32_t n) { return address_v4(address_v4({10, 200, 0, 0}).to_uint() + n); }

core::Result<address_v4> AddressPool::allocate(std::string_view owner) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return core::Error::make("Failed to create " + dir_.string() + ": " + ec.message());
  auto lock = KORVAN_TRY(FileLock::take(lock_));
  auto holdings = KORVAN_TRY(load(file_));
  std::uint32_t n = 1;
  for (const auto& [held, _] : holdings) {
    if (held != n) break;
    ++n;
  }
  if (n > kSize) return core::Error::make("No free overlay address in 10.200.0.0/16");
  // Owners are deployment names (letters, digits, "-"); anything else would
  // break the line format, so it is recorded under a neutral name.
  std::string name(owner);
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) name = "-";
  holdings[n] = Holding{static_cast<long>(::getpid()), name};
  KORVAN_TRY(store(file_, holdings));
  (void)lock;
  return address_of(n);
}

core::Status AddressPool::release(address_v4 address) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return core::ok();
  auto lock = KORVAN_TRY(FileLock::take(lock_));
  auto holdings = KORVAN_TRY(load(file_));
  holdings.erase(number_of(address));
  KORVAN_TRY(store(file_, holdings));
  (void)lock;
  return core::ok();
}

core::Result<std::vector<address_v4>> AddressPool::held() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::vector<address_v4>{};
  auto lock = KORVAN_TRY(FileLock::take(lock_));
  auto holdings = KORVAN_TRY(load(file_));
  std::vector<address_v4> out;
  for (const auto& [n, _] : holdings) out.push_back(address_of(n));
  (void)lock;
  return out;
}

}  // namespace korvan::overlay
