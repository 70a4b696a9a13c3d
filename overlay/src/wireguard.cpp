#include "overlay/src/wireguard.hpp"
#include "core/src/clock.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/src/base64.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/netlink.hpp"

namespace korvan::overlay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvan_overlay::wireguard";
// wireguard-go refuses to run on Linux unless told the kernel module is not
// an option.
constexpr const char* kUserspaceEnv = "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1";
// Where wireguard-go puts the control socket `wg` talks to.
constexpr const char* kUapiDir = "/var/run/wireguard";

std::string program_of(const std::vector<std::string>& argv) { return argv.empty() ? "" : argv.front(); }

// Puts "10.200.0.1/16" on the interface.
core::Status assign_cidr(const std::string& interface, const std::string& cidr) {
  const auto slash = cidr.find('/');
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(cidr.substr(0, slash), ec);
  unsigned prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = cidr.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
      return core::Error::make("invalid address " + cidr);
    prefix = static_cast<unsigned>(std::stoul(digits));
  }
  if (ec || prefix > 32) return core::Error::make("invalid address " + cidr);
  return netlink::replace_address(interface, address, static_cast<std::uint8_t>(prefix));
}

// A base64 WireGuard key in the hex form the configuration protocol takes.
core::Result<std::string> key_hex(const std::string& base64, const char* what) {
  auto raw = core::base64_decode(base64);
  if (!raw || raw->size() != 32) return core::Error::make(std::string("invalid ") + what);
  return core::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
}

// What `wg setconf` would set, in the "set" operation of WireGuard's
// configuration protocol: the key, the port, and the peers replacing any
// there were.
core::Result<std::string> uapi_set_text(const OverlayInterfaceConfig& config, const std::vector<WireGuardPeer>& peers) {
  auto private_key = key_hex(config.private_key.expose(), "private key");
  if (!private_key) return std::move(private_key).error();
  std::string out = "set=1\nprivate_key=" + *private_key + "\nlisten_port=" +
                    std::to_string(config.listen_address.port) + "\nreplace_peers=true\n";
  for (const auto& p : peers) {
    auto public_key = key_hex(p.public_key, "peer public key");
    if (!public_key) return std::move(public_key).error();
    out += "public_key=" + *public_key + "\nendpoint=" + p.endpoint.to_string() + "\nreplace_allowed_ips=true\n";
    std::string_view rest = p.allowed_ips;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) out += "allowed_ip=" + std::string(item) + "\n";
    }
    out += "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive.secs) + "\n";
  }
  return out + "\n";
}

// Sends one request to wireguard-go's control socket and returns its answer
// (up to the blank line that ends it).
core::Result<std::string> uapi_request(const std::filesystem::path& socket_path, const std::string& text) {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::Error::from_errno(errno, "no socket for " + socket_path.string());
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof sa.sun_path) return core::Error::make("control socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return core::Error::from_errno(errno, "cannot reach " + path);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Error::from_errno(errno, "cannot write to " + path);
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[256];
  while (answer.find("\n\n") == std::string::npos && answer.size() < 65536) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno, "no answer from " + path);
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// wireguard-go's answer to a "set" when its UDP port is held by another
// socket (EADDRINUSE).
constexpr std::string_view kUapiAddressInUse = "errno=-98";

// Sends a "set" to wireguard-go's control socket; "errno=0" when it took
// everything.
core::Status uapi_set(const std::filesystem::path& socket_path, const std::string& text) {
  auto answer = uapi_request(socket_path, text);
  if (!answer) return std::move(answer).error();
  if (answer->rfind("errno=0\n", 0) == 0) return core::ok();
  const auto end = answer->find('\n');
  return core::Error::make("wireguard-go refused the configuration (" +
                           (answer->empty() ? std::string("no answer") : answer->substr(0, end)) + ")");
}

// The UDP port the interface listens on, as its WireGuard side reports it.
core::Result<std::uint16_t> parse_listen_port(std::string_view digits) {
  unsigned value = 0;
  std::size_t used = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return core::Error::make("listen port out of range");
    ++used;
  }
  if (used == 0) return core::Error::make("no listen port reported");
  return static_cast<std::uint16_t>(value);
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool auto_install_allowed() {
  const char* v = std::getenv("KORVAN_AUTO_INSTALL");
  return v && std::string_view(v) == "1";
}

core::Task<void> pause(core::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d.to_chrono());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

core::Task<core::Status> install_package(const std::string& manager, const std::string& package) {
  core::ProcessOptions opts;
  opts.argv = package_install_command(manager, package);
  // wireguard-go through apt-get without recommends: they would bring
  // systemd and a kernel with it. (wireguard-tools goes exactly as asked.)
  if (manager == "apt-get" && package == "wireguard-go") opts.argv.insert(opts.argv.begin() + 3, "--no-install-recommends");
  opts.env = {"DEBIAN_FRONTEND=noninteractive"};
  auto out = co_await core::run_process(std::move(opts));
  if (!out) co_return core::Error::make("Failed to run package manager: " + out.error().flat());
  if (!out->success()) {
    std::string err = out->err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    std::size_t lead = 0;
    while (lead < err.size() && std::isspace(static_cast<unsigned char>(err[lead]))) ++lead;
    co_return core::Error::make("Failed to install " + package + ": " + err.substr(lead) +
                                ". Install manually or use --host-network flag.");
  }
  co_return core::ok();
}

// Writes `text` to `path`, which exists with mode 0600 before a byte of the
// key is written (an older file of that name is narrowed first as well). Its
// directory is made 0700 and must be root's alone: whoever may write it could
// plant the file (a link, a fifo) that receives the private key.
core::Status write_private_file(const std::filesystem::path& path, const std::string& text) {
  KORVAN_TRY(core::ensure_trusted_dir(path.parent_path(), 0700));
  core::UniqueFd fd = KORVAN_TRY(core::open_trusted_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (::fchmod(fd.get(), 0600) != 0) return core::Error::from_errno(errno, "Failed to restrict " + path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno, "Failed to write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return core::Error::from_errno(errno, "Failed to write " + path.string());
  return core::ok();
}

}  // namespace

std::optional<std::string> detect_package_manager() {
  for (const char* manager : {"apt-get", "dnf", "yum", "pacman", "apk"})
    if (on_path(manager)) return std::string(manager);
  return std::nullopt;
}

std::vector<std::string> package_install_command(const std::string& manager, const std::string& package) {
  if (manager == "pacman") return {"pacman", "-S", "--noconfirm", package};
  if (manager == "apk") return {"apk", "add", package};
  return {manager, "install", "-y", package};
}

std::string wireguard_tools_missing_text(const std::optional<std::string>& manager) {
  if (!manager)
    return "wireguard-tools not found and no supported package manager detected. Install manually: apt install "
           "wireguard-tools (Debian/Ubuntu), dnf install wireguard-tools (Fedora), pacman -S wireguard-tools "
           "(Arch), apk add wireguard-tools (Alpine)";
  std::string command;
  for (const auto& word : package_install_command(*manager, "wireguard-tools"))
    command += (command.empty() ? "" : " ") + word;
  return "wireguard-tools not found: install it (" + command +
         ", and wireguard-go when the WireGuard kernel module is missing), or set KORVAN_AUTO_INSTALL=1 to "
         "install them automatically";
}

WireGuardTools::State WireGuardTools::settle(State verdict) {
  State expected = State::Unknown;
  if (state_.compare_exchange_strong(expected, verdict)) return verdict;
  return expected;  // an earlier verdict stands
}

core::Task<core::Status> WireGuardTools::ensure() {
  switch (state_.load()) {
    case State::Present: co_return core::ok();
    case State::Missing:
      co_return core::Error::make("wireguard-tools not available and auto-install previously failed");
    case State::Unknown: break;
  }
  if (on_path("wg")) {
    settle(State::Present);
    co_return core::ok();
  }
  const auto manager = detect_package_manager();
  if (!manager) {
    settle(State::Missing);
    co_return core::Error::make(wireguard_tools_missing_text(manager));
  }
  // Without the user's consent nothing is installed; say what is needed.
  if (!auto_install_allowed()) co_return core::Error::make(wireguard_tools_missing_text(manager));
  KORVAN_INFO(kTarget, "wireguard-tools not found, attempting automatic installation...");
  auto installed = co_await install_package(*manager, "wireguard-tools");
  if (!installed) {
    settle(State::Missing);
    co_return installed;
  }
  KORVAN_INFO(kTarget, "Successfully installed wireguard-tools");
  settle(State::Present);
  co_return core::ok();
}

WireGuardTools& wireguard_tools() {
  static WireGuardTools tools;
  return tools;
}

bool names_missing_tools(std::string_view error) {
  for (std::string_view mark : {std::string_view("wireguard-tools not found"),
                                std::string_view("wireguard-tools not available"),
                                std::string_view("Failed to install wireguard-"),
                                std::string_view("Failed to run package manager"),
                                std::string_view("wireguard-go is not installed")})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

core::Result<WireGuardKeys> generate_key_pair() {
  std::array<unsigned char, 32> secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return core::Error::make("Failed to generate keys: no random bytes available");
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
  WireGuardKeys keys;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  std::array<unsigned char, 32> pub{};
  std::size_t pub_len = pub.size();
  const bool ok = pkey && EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) == 1 && pub_len == 32;
  EVP_PKEY_free(pkey);
  if (ok) {
    keys.private_key = core::Secret(
        core::base64_encode(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size())));
    keys.public_key = core::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  }
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) return core::Error::make("Failed to generate keys: X25519 is not available");
  return keys;
}

OverlayInterfaceConfig OverlayInterfaceConfig::make(WireGuardKeys keys, boost::asio::ip::address_v4 ip,
                                                    std::uint8_t prefix_len, std::uint16_t listen_port) {
  OverlayInterfaceConfig c;
  c.private_key = std::move(keys.private_key);
  c.public_key = std::move(keys.public_key);
  c.address = ip.to_string() + "/" + std::to_string(prefix_len);
  c.keepalive_interval = core::Duration::from_secs(30);
  c.listen_address = core::SocketAddr(boost::asio::ip::address_v4::any(), listen_port);
  return c;
}

std::string wireguard_config_text(const OverlayInterfaceConfig& config, const std::vector<WireGuardPeer>& peers) {
  std::string out = "[Interface]\nPrivateKey = " + config.private_key.expose() +
                    "\nListenPort = " + std::to_string(config.listen_address.port) + "\n";
  for (const auto& p : peers) {
    out += "[Peer]\nPublicKey = " + p.public_key + "\nEndpoint = " + p.endpoint.to_string() +
           "\nAllowedIPs = " + p.allowed_ips + "\nPersistentKeepalive = " +
           std::to_string(p.persistent_keepalive.secs) + "\n";
  }
  return out;
}

core::Result<std::uint16_t> pick_listen_port(std::uint16_t preferred) {
  if (preferred == 0) return std::uint16_t{0};
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::Error::from_errno(errno, "Failed to probe UDP port " + std::to_string(preferred));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(preferred);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return preferred;
  if (errno == EADDRINUSE) return std::uint16_t{0};
  return core::Error::from_errno(errno, "Failed to probe UDP port " + std::to_string(preferred));
}

namespace {

// The absolute form a record names a file by.
std::string fs_absolute(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p.string() : abs.lexically_normal().string();
}

}  // namespace

bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

core::Task<core::Status> run_network_command(std::vector<std::string> argv) {
  const std::string program = program_of(argv);
  core::ProcessOptions opts;
  opts.argv = std::move(argv);
  auto out = co_await core::run_process(std::move(opts));
  if (!out) co_return core::Error::make("Failed to run " + program + ": " + out.error().flat());
  if (!out->success()) co_return core::Error::make("Command " + program + " failed: " + out->err);
  co_return core::ok();
}

struct WireGuardManager::Userspace {
  core::ChildProcess child;
  core::CreatedThing entry;
};

WireGuardManager::WireGuardManager(std::string interface, OverlayInterfaceConfig config, WireGuardOptions options)
    : interface_(std::move(interface)), config_(std::move(config)), options_(std::move(options)) {}

WireGuardManager::~WireGuardManager() = default;

std::filesystem::path WireGuardManager::config_path() const { return options_.config_dir / (interface_ + ".conf"); }

std::optional<int> WireGuardManager::userspace_pid() const {
  if (!userspace_) return std::nullopt;
  return userspace_->child.pid();
}

core::Task<core::Status> WireGuardManager::create_interface() {
  if (interface_exists(interface_))
    co_return core::Error::make("Failed to create WireGuard interface: interface " + interface_ + " already exists");
  if (options_.record) {
    auto noted = options_.record->will_create(core::CreatedThing::interface(interface_));
    if (!noted) co_return std::move(noted).error().with_context("Failed to create WireGuard interface");
  }
  auto kernel = netlink::add_link(interface_, "wireguard");
  if (kernel) co_return core::ok();
  // Not supported: no kernel module; anything else is a real failure of
  // this interface.
  if (kernel.error().code() != std::errc::operation_not_supported)
    co_return std::move(kernel).error().with_context("Failed to create WireGuard interface");

  if (!on_path("wireguard-go")) {
    const auto manager = detect_package_manager();
    if (!auto_install_allowed() || !manager)
      co_return core::Error::make(
          "Failed to create WireGuard interface: the WireGuard kernel module is missing and wireguard-go is "
          "not installed (install wireguard-tools and wireguard-go, or set KORVAN_AUTO_INSTALL=1)");
    KORVAN_INFO(kTarget, "wireguard-go not found, attempting automatic installation...");
    auto installed = co_await install_package(*manager, "wireguard-go");
    if (!installed) co_return installed;
  }

  // A control socket left by an earlier run that died would make the wait
  // below succeed before the new child is ready.
  const std::filesystem::path socket = std::filesystem::path(kUapiDir) / (interface_ + ".sock");
  std::error_code ec;
  std::filesystem::remove(socket, ec);

  // Its standard error goes to an unnamed file, readable for the failure
  // message below and harmless after we end: a pipe would break then, and a
  // Go program that writes to a broken pipe on fd 2 dies of SIGPIPE.
  core::UniqueFd err_fd(::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!err_fd.valid()) co_return core::Error::from_errno(errno, "Failed to run wireguard-go: no file for its errors");
  core::ProcessOptions go;
  go.argv = {"wireguard-go", "-f", interface_};
  go.env = {kUserspaceEnv};
  go.out = core::Stdio::null();
  go.err = core::Stdio::from_fd(err_fd.get());
  // Its own session: it may outlive us (a detached deployment), and a
  // hang-up of our terminal must not end it behind the record's back.
  go.new_session = true;
  auto child = core::ChildProcess::spawn(go);
  if (!child) co_return std::move(child).error().with_context("Failed to run wireguard-go");
  auto entry = core::CreatedThing::process("wireguard-go " + interface_, child->pid());
  auto userspace = std::make_unique<Userspace>(Userspace{std::move(*child), entry});
  if (options_.record) {
    // Written after the spawn (the pid exists only now); the interface,
    // written before, is what ends it should we die in between.
    if (auto noted = options_.record->will_create(entry); !noted) {
      userspace_ = std::move(userspace);
      co_return std::move(noted).error().with_context("Failed to create WireGuard interface");
    }
  }

  const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), options_.userspace_start_timeout);
  while (true) {
    if (interface_exists(interface_) && std::filesystem::exists(socket, ec)) break;
    auto ended = userspace->child.try_wait();
    if (ended && ended->has_value()) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::pread(err_fd.get(), buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
      userspace_ = std::move(userspace);
      co_return core::Error::make("Failed to create WireGuard interface: wireguard-go ended with " +
                                  (*ended)->describe() + (text.empty() ? "" : ": " + text));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Kept, so that `remove` ends it and strikes it out.
      userspace_ = std::move(userspace);
      co_return core::Error::make("Failed to create WireGuard interface: wireguard-go did not bring up " +
                                  interface_ + " in time");
    }
    co_await pause(core::Duration::from_millis(5));
  }
  KORVAN_DEBUG(kTarget, "wireguard-go serves the interface",
               {{"interface", interface_}, {"pid", static_cast<std::int64_t>(userspace->child.pid())}});
  userspace_ = std::move(userspace);
  co_return core::ok();
}

core::Task<core::Status> WireGuardManager::apply_settings(const std::vector<WireGuardPeer>& peers) {
  if (userspace_) {
    // wireguard-go takes the same settings on its control socket: no `wg`
    // process for them.
    auto text = uapi_set_text(config_, peers);
    if (!text) co_return std::move(text).error().with_context("Failed to configure WireGuard interface");
    const auto socket = std::filesystem::path(kUapiDir) / (interface_ + ".sock");
    auto set = co_await core::run_blocking([&] { return uapi_set(socket, *text); });
    if (!set) {
      const bool in_use = set.error().flat().find(kUapiAddressInUse) != std::string::npos;
      co_return std::move(set).error().with_context(
          "Failed to configure WireGuard interface",
          in_use ? std::make_error_code(std::errc::address_in_use) : std::error_code{});
    }
    co_return core::ok();
  }
  core::ProcessOptions setconf;
  setconf.argv = {"wg", "setconf", interface_, config_path().string()};
  auto out = co_await core::run_process(setconf);
  if (!out) co_return std::move(out).error();
  if (!out->success()) {
    const bool in_use = out->err.find("Address already in use") != std::string::npos;
    const std::string text = "Failed to configure WireGuard interface: " + out->err;
    co_return in_use ? core::Error::make(text, std::make_error_code(std::errc::address_in_use))
                     : core::Error::make(text);
  }
  co_return core::ok();
}

core::Task<core::Result<std::uint16_t>> WireGuardManager::query_listen_port() {
  if (userspace_) {
    const auto socket = std::filesystem::path(kUapiDir) / (interface_ + ".sock");
    auto answer = co_await core::run_blocking([&] { return uapi_request(socket, "get=1\n\n"); });
    if (!answer) co_return std::move(answer).error();
    const auto at = answer->find("listen_port=");
    if (at == std::string::npos) co_return core::Error::make("wireguard-go reported no listen port");
    co_return parse_listen_port(std::string_view(*answer).substr(at + 12));
  }
  core::ProcessOptions show;
  show.argv = {"wg", "show", interface_, "listen-port"};
  auto out = co_await core::run_process(show);
  if (!out) co_return std::move(out).error();
  if (!out->success()) co_return core::Error::make("wg show failed: " + out->err);
  co_return parse_listen_port(out->out);
}

core::Task<core::Status> WireGuardManager::configure(const std::vector<WireGuardPeer>& peers) {
  if (auto tools = co_await wireguard_tools().ensure(); !tools) co_return tools;
  const std::string text = wireguard_config_text(config_, peers);
  const auto path = config_path();
  if (options_.record) {
    // Marked with its key line, so that what is found at the path after a
    // reboot is known for this file or left alone.
    auto entry = core::CreatedThing::file(fs_absolute(path));
    entry.mark = core::sha256_hex("PrivateKey = " + config_.private_key.expose());
    auto noted = options_.record->will_create(entry);
    if (!noted) co_return noted;
  }
  auto written = co_await core::run_blocking([&] { return write_private_file(path, text); });
  if (!written) co_return std::move(written).error();

  // The port may be taken between our choice and this step (another
  // deployment starting at the same moment): then the kernel picks one.
  auto applied = co_await apply_settings(peers);
  if (!applied && config_.listen_address.port != 0 && applied.error().code() == std::errc::address_in_use) {
    KORVAN_INFO(kTarget, "WireGuard listen port taken; using one the kernel picks",
                {{"interface", interface_}, {"port", static_cast<std::int64_t>(config_.listen_address.port)}});
    config_.listen_address.port = 0;
    const std::string again = wireguard_config_text(config_, peers);
    auto rewritten = co_await core::run_blocking([&] { return write_private_file(path, again); });
    if (!rewritten) co_return std::move(rewritten).error();
    applied = co_await apply_settings(peers);
  }
  if (!applied) co_return applied;
  auto port = co_await query_listen_port();
  if (!port) co_return std::move(port).error().with_context("Failed to configure WireGuard interface");
  listen_port_ = *port;
  if (options_.record) {
    listen_entry_ = core::CreatedThing{core::CreatedThing::Kind::Listener,
                                       "WireGuard " + interface_ + " udp 0.0.0.0:" + std::to_string(*port), 0, 0};
    if (auto noted = options_.record->will_create(*listen_entry_); !noted) co_return noted;
  }

  // An address that is already assigned is no error.
  if (auto assigned = assign_cidr(interface_, config_.address); !assigned)
    co_return std::move(assigned).error().with_context("Failed to assign IP");
  if (auto up = netlink::set_link_up(interface_); !up)
    co_return std::move(up).error().with_context("Failed to bring up WireGuard interface");
  co_return core::ok();
}

core::Task<void> WireGuardManager::remove() {
  if (interface_exists(interface_)) {
    auto deleted = netlink::delete_link(interface_);
    if (!deleted)
      KORVAN_WARN(kTarget, "Failed to delete WireGuard interface",
                  {{"interface", interface_}, {"error", deleted.error().flat()}});
  }
  if (userspace_) {
    // The interface is gone, so wireguard-go is ending on its own; the signal
    // makes sure, and the wait reaps it by its pidfd.
    auto killed = userspace_->child.kill(SIGTERM);
    if (!killed) KORVAN_WARN(kTarget, "Failed to stop wireguard-go", {{"error", killed.error().flat()}});
    auto waited = co_await userspace_->child.async_wait();
    if (!waited) KORVAN_WARN(kTarget, "Failed to wait for wireguard-go", {{"error", waited.error().flat()}});
    if (options_.record && waited) options_.record->removed(userspace_->entry);
    userspace_.reset();
  }
  if (options_.record && !interface_exists(interface_)) {
    if (listen_entry_) options_.record->removed(*listen_entry_);
    options_.record->removed(core::CreatedThing::interface(interface_));
  }
  std::error_code ec;
  std::filesystem::remove(config_path(), ec);
  if (ec)
    KORVAN_WARN(kTarget, "Failed to remove WireGuard configuration",
                {{"path", config_path().string()}, {"error", ec.message()}});
  else if (options_.record)
    options_.record->removed(core::CreatedThing::file(fs_absolute(config_path())));
  co_return;
}

void WireGuardManager::detach() {
  if (userspace_) (void)userspace_->child.release();
  userspace_.reset();
}

}  // namespace korvan::overlay
