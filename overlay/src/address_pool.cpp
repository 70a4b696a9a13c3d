#include "overlay/src/address_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>

#include "core/src/file_lock.hpp"
#include "core/src/file_write.hpp"
#include "core/src/host_run_dir.hpp"
#include "core/src/process.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"

namespace korvan::overlay {

namespace {

using boost::asio::ip::address_v4;
using Table = std::map<std::uint32_t, AddressHolder>;

std::uint32_t number_of(address_v4 a) { return a.to_uint() - address_v4({10, 200, 0, 0}).to_uint(); }

// Fields are separated by tabs; '%', tabs and line ends inside a field are
// written as %XX, so any state directory path survives the round trip.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      out += kHex[static_cast<unsigned char>(c) & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    for (int k = 1; k <= 2; ++k) {
      const char c = text[i + k];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Lines "{address}\t{deployment}\t{state dir}"; unreadable lines are dropped
// (the file is only ever written whole, so they can only come from outside
// tampering or from an older table format).
Table parse(const std::string& text) {
  Table out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(line.substr(0, t1), ec);
    if (ec) continue;
    const std::uint32_t n = number_of(a);
    if (n == 0 || n > AddressPool::kSize) continue;
    auto deployment = unescape(std::string_view(line).substr(t1 + 1, t2 - t1 - 1));
    auto state_dir = unescape(std::string_view(line).substr(t2 + 1));
    if (!deployment || !state_dir || deployment->empty()) continue;
    out[n] = AddressHolder{std::move(*deployment), std::move(*state_dir)};
  }
  return out;
}

// The table only when no other user could have written it.
core::Result<Table> load(const std::filesystem::path& file) {
  auto text = KORVAN_TRY(core::read_trusted_file(file, 64u << 20));
  if (!text) return Table{};
  return parse(*text);
}

// The table's lock: waited for within the usual bound, with a line while
// another process holds it.
core::Result<core::FileLock> lock_table(const std::filesystem::path& lock) {
  core::LockWait wait;
  wait.on_wait = [](const std::string& line) {
    KORVAN_WARN("korvan_overlay::address_pool", "Waiting for the host's overlay address table", {{"lock", line}});
  };
  return core::FileLock::take(lock, wait);
}

// Written to a temporary file, synced and renamed, so a crash leaves the old
// or the new table, never half of one.
core::Status store(const std::filesystem::path& file, const Table& table) {
  std::string text;
  for (const auto& [n, h] : table)
    text += AddressPool::address_of(n).to_string() + "\t" + escape(h.deployment) + "\t" + escape(h.state_dir.string()) +
            "\n";
  return core::replace_file(file, text);
}

}  // namespace

AddressHolder AddressHolder::of(std::string deployment, const std::filesystem::path& state_dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(state_dir, ec);
  if (ec) absolute = state_dir;
  auto normal = absolute.lexically_normal();
  // "/var/lib/korvan/" and "/var/lib/korvan" name one directory.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return AddressHolder{std::move(deployment), std::move(normal)};
}

AddressPool::AddressPool() : AddressPool(core::host_run_dir()) {}

AddressPool::AddressPool(std::filesystem::path dir)
    : dir_(std::move(dir)), file_(dir_ / "addresses"), lock_(dir_ / "addresses.lock") {}

address_v4 AddressPool::address_of(std::uint32_t n) { return address_v4(address_v4({10, 200, 0, 0}).to_uint() + n); }

boost::asio::ip::network_v4 AddressPool::network() { return boost::asio::ip::network_v4(address_v4({10, 200, 0, 0}), 16); }

core::Result<address_v4> AddressPool::allocate(const AddressHolder& holder) {
  // Made with its mode whatever the umask; refused when another user owns
  // or can write it.
  KORVAN_TRY(core::ensure_trusted_dir(dir_, 0755));
  auto lock = KORVAN_TRY(lock_table(lock_));
  auto table = KORVAN_TRY(load(file_));
  std::uint32_t n = 1;
  for (const auto& [held, _] : table) {
    if (held != n) break;
    ++n;
  }
  if (n > kSize) return core::Error::make("No free overlay address in 10.200.0.0/16");
  table[n] = holder;
  KORVAN_TRY(store(file_, table));
  (void)lock;
  return address_of(n);
}

core::Result<bool> AddressPool::release(address_v4 address, const AddressHolder& holder) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return false;
  auto lock = KORVAN_TRY(lock_table(lock_));
  auto table = KORVAN_TRY(load(file_));
  auto it = table.find(number_of(address));
  if (it == table.end() || !(it->second == holder)) return false;
  table.erase(it);
  KORVAN_TRY(store(file_, table));
  (void)lock;
  return true;
}

core::Status AddressPool::release_all(const AddressHolder& holder) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return core::ok();
  auto lock = KORVAN_TRY(lock_table(lock_));
  auto table = KORVAN_TRY(load(file_));
  if (std::erase_if(table, [&](const auto& kv) { return kv.second == holder; }) == 0) return core::ok();
  KORVAN_TRY(store(file_, table));
  (void)lock;
  return core::ok();
}

core::Result<std::vector<address_v4>> AddressPool::held_by(const AddressHolder& holder) {
  std::vector<address_v4> out;
  for (const auto& h : KORVAN_TRY(holdings()))
    if (h.holder == holder) out.push_back(h.address);
  return out;
}

core::Result<std::vector<AddressHolding>> AddressPool::holdings() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::vector<AddressHolding>{};
  auto lock = KORVAN_TRY(lock_table(lock_));
  auto table = KORVAN_TRY(load(file_));
  std::vector<AddressHolding> out;
  for (auto& [n, holder] : table) out.push_back(AddressHolding{address_of(n), std::move(holder)});
  (void)lock;
  return out;
}

core::Result<std::size_t> AddressPool::reclaim(
    const std::function<bool(const AddressHolder&, const std::vector<address_v4>&)>& nothing_left) {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return std::size_t{0};
  auto lock = KORVAN_TRY(lock_table(lock_));
  auto table = KORVAN_TRY(load(file_));
  std::vector<std::pair<AddressHolder, std::vector<address_v4>>> by_holder;
  for (const auto& [n, holder] : table) {
    auto it = std::find_if(by_holder.begin(), by_holder.end(), [&](const auto& e) { return e.first == holder; });
    if (it == by_holder.end()) it = by_holder.insert(by_holder.end(), {holder, {}});
    it->second.push_back(address_of(n));
  }
  std::size_t freed = 0;
  for (const auto& [holder, addresses] : by_holder) {
    if (!nothing_left(holder, addresses)) continue;
    freed += std::erase_if(table, [&](const auto& kv) { return kv.second == holder; });
  }
  if (freed > 0) KORVAN_TRY(store(file_, table));
  (void)lock;
  return freed;
}

}  // namespace korvan::overlay
