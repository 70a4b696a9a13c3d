#include "overlay/src/dns.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <idn2.h>
#include <malloc.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "core/src/accept_loop.hpp"
#include "core/src/process.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/shared_library.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/dns_answer.hpp"

namespace korvan::overlay {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDnsTarget = "korvan_overlay::dns";

class DnsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dns"; }
  std::string message(int ev) const override {
    switch (static_cast<DnsErrc>(ev)) {
      case DnsErrc::InvalidDomainName: return "Invalid domain name";
      case DnsErrc::RecordNotFound: return "Record not found";
      case DnsErrc::Client: return "DNS client error";
      case DnsErrc::Io: return "IO error";
      case DnsErrc::Server: return "DNS server error";
    }
    return "DNS error";
  }
};

// Longest name in wire form; the text form of an absolute name is one byte
// shorter.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;

// Reads a name without its final dot as plain ASCII text: each label 1 to 63
// bytes of printable ASCII other than "." (so "_service", "*" and other
// labels that IDNA refuses pass). White space and control characters are
// refused, and so is a backslash: escapes are not read, and a name holding
// one would mean something else on the wire. Returns why it is no name, or nothing.
std::optional<std::string> ascii_label_fault(std::string_view name) {
  if (name.empty()) return std::nullopt;  // the root
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return "empty label";
    if (label.size() > kMaxLabel)
      return "label of " + std::to_string(label.size()) + " bytes, longer than " + std::to_string(kMaxLabel);
    for (unsigned char c : label) {
      if (c >= 0x80) return std::string("non-ASCII character in label");
      if (c <= 0x20 || c == 0x7F || c == '\\') {
        if (c == ' ' || c == '\\') return "character '" + std::string(1, static_cast<char>(c)) + "' not allowed in a label";
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string("control character 0x") + kHex[c >> 4] + kHex[c & 15] + " not allowed in a label";
      }
    }
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::string too_long(std::size_t wire) {
  return "name of " + std::to_string(wire) + " bytes, longer than " + std::to_string(kMaxName);
}

// libidn2, loaded the first time a name is not plain ASCII: linked, it and
// libunistring cost every start of the program two more libraries and some
// 500 symbol lookups, for names that are nearly always ASCII. Null functions
// when it cannot be loaded; such a name then reads as plain ASCII and fails.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) to_ascii_8z = nullptr;
  decltype(&idn2_free) free = nullptr;
};

const Idn2& idn2() {
  static const Idn2 loaded = [] {
    Idn2 f;
    auto status =
        core::SharedLibrary::load("libidn2.so.0", {{"idn2_to_ascii_8z", f.to_ascii_8z}, {"idn2_free", f.free}});
    if (!status)
      KORVAN_WARN(kDnsTarget, "Names that are not ASCII are refused", {{"error", status.error().message()}});
    return f;
  }();
  return loaded;
}

// A name as text, read first as Unicode text converted to its IDNA ASCII
// form and, when that fails, as plain ASCII (which admits labels IDNA
// refuses, such as "_service"). Gives the name in lower case, or why it is none.
std::variant<std::string, std::string> parse_name(std::string_view text) {
  std::string ascii(text);
  const bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
  // Only such a name loads the library.
  if (const Idn2* idn = plain ? nullptr : &idn2(); idn && idn->to_ascii_8z) {
    char* converted = nullptr;
    if (idn->to_ascii_8z(ascii.c_str(), &converted, IDN2_NONTRANSITIONAL) == IDN2_OK && converted) {
      ascii = converted;
      idn->free(converted);
    } else {
      idn->free(converted);
    }
  }
  std::string_view body(ascii);
  if (!body.empty() && body.back() == '.') body.remove_suffix(1);
  if (body.empty() && !ascii.empty() && ascii != ".") return std::variant<std::string, std::string>(std::in_place_index<1>, "empty label");
  if (auto fault = ascii_label_fault(body)) return std::variant<std::string, std::string>(std::in_place_index<1>, *fault);
  // Wire form: a length byte per label plus the root's.
  if (body.size() + 2 > kMaxName) return std::variant<std::string, std::string>(std::in_place_index<1>, too_long(body.size() + 2));
  std::string out(ascii);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

}  // namespace

const std::error_category& dns_category() {
  static const DnsCategory category;
  return category;
}

std::error_code make_error_code(DnsErrc e) { return {static_cast<int>(e), dns_category()}; }

core::Error dns_error(DnsErrc kind, std::string_view text) {
  return core::Error::make(dns_category().message(static_cast<int>(kind)) + ": " + std::string(text),
                           make_error_code(kind));
}

DnsServer::DnsServer(core::SocketAddr listen_addr, std::string zone)
    : listen_addr_(std::move(listen_addr)), zone_(std::move(zone)), published_(std::make_shared<Published>()) {
  publish({});
}

DnsServer::~DnsServer() { stop(); }

core::Result<std::shared_ptr<DnsServer>> DnsServer::create(core::SocketAddr listen_addr,
                                                           std::string zone) {
  auto parsed = parse_name(zone);
  if (parsed.index() == 1) return dns_error(DnsErrc::InvalidDomainName, zone + ": " + std::get<1>(parsed));
  std::string origin = std::get<0>(std::move(parsed));
  if (origin.empty() || origin.back() != '.') origin += '.';
  return std::shared_ptr<DnsServer>(new DnsServer(std::move(listen_addr), std::move(origin)));
}

core::Result<std::string> DnsServer::absolute(std::string_view name) const {
  auto parsed = parse_name(name);
  if (parsed.index() == 1)
    return dns_error(DnsErrc::InvalidDomainName, std::string(name) + ": " + std::get<1>(parsed));
  std::string full = std::get<0>(std::move(parsed));
  if (full.empty() || full.back() != '.') {
    if (!full.empty()) full += '.';
    full += zone_ == "." ? "" : zone_;
    if (full.empty()) full = ".";
    // Text form plus the root's length byte is the wire length.
    if (full.size() + 1 > kMaxName)
      return dns_error(DnsErrc::InvalidDomainName, "Failed to append zone: " + too_long(full.size() + 1));
  }
  // A name given absolute is kept as it is, also outside the zone (it is
  // stored, not served: queries are answered for the zone only).
  return full;
}

core::Task<core::Status> DnsServer::add_record(std::string name, boost::asio::ip::address_v4 ip) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  (*records)[*full].insert(ip);
  serial_.fetch_add(1);
  publish(*records);
  co_return core::ok();
}

core::Task<core::Status> DnsServer::remove_record(std::string name) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  if (records->erase(*full) > 0) {
    serial_.fetch_add(1);
    publish(*records);
  }
  co_return core::ok();
}

core::Task<core::Status> DnsServer::remove_address(std::string name, boost::asio::ip::address_v4 ip) {
  auto full = absolute(name);
  if (!full) co_return std::move(full).error();
  auto records = co_await records_.write();
  if (auto it = records->find(*full); it != records->end() && it->second.erase(ip) > 0) {
    if (it->second.empty()) records->erase(it);
    serial_.fetch_add(1);
    publish(*records);
  }
  co_return core::ok();
}

core::Task<std::vector<boost::asio::ip::address_v4>> DnsServer::lookup(std::string name) {
  std::vector<boost::asio::ip::address_v4> out;
  auto full = absolute(name);
  if (!full) co_return out;
  auto records = co_await records_.read();
  if (auto it = records->find(*full); it != records->end()) out.assign(it->second.begin(), it->second.end());
  co_return out;
}

// The snapshot queries are answered from, replaced whole on every change.
struct DnsServer::Published {
  mutable std::mutex mu;
  std::shared_ptr<const ZoneTable> table;
  std::atomic<std::uint64_t> version{0};

  std::shared_ptr<const ZoneTable> get() const {
    std::lock_guard lock(mu);
    return table;
  }
};

void DnsServer::publish(const std::map<std::string, std::set<boost::asio::ip::address_v4>>& records) {
  auto table = build_zone_table(zone_, records, kTtlSecs);
  if (!table) {
    // Names are checked before they enter the map, so this cannot happen
    // unless that check and the wire conversion disagree; keep serving the
    // previous snapshot rather than none.
    KORVAN_ERROR(kDnsTarget, "Failed to rebuild the DNS zone", {{"error", table.error().flat()}});
    return;
  }
  std::lock_guard lock(published_->mu);
  published_->table = std::move(*table);
  published_->version.fetch_add(1, std::memory_order_release);
}

namespace {

constexpr std::size_t kBatch = 32;
constexpr std::size_t kUdpBuf = 1232;
// A TCP connection that sends nothing for kTcpSilent is closed, so that
// silent clients cannot hold the connection slots; a request whose bytes keep
// coming may take up to kTcpRequest.
constexpr auto kTcpSilent = std::chrono::seconds(5);
constexpr auto kTcpRequest = std::chrono::seconds(30);
// An answer that cannot be written within kTcpWrite (the peer reads
// nothing) ends its connection: a slot is never held by a peer that only
// sends.
constexpr auto kTcpWrite = std::chrono::seconds(5);
// How long a new connection is spared, when its asker or the whole budget
// must make room, while it waits for its first answer.
constexpr auto kTcpFirstAnswer = std::chrono::seconds(2);
// TCP connections of both listeners together, and at most kMaxTcpPerAsker
// of them from one address. A new connection beyond either takes the place
// of the one that has made no progress for longest (idle between requests
// or stuck in a write): within its asker's share when that is full, else
// among all. A new one still waiting for its first answer goes last.
constexpr std::size_t kMaxTcpConnections = 256;
constexpr std::size_t kMaxTcpPerAsker = kMaxTcpConnections / 4;
constexpr int kTcpSendBuffer = 64 * 1024;
// Connections open at once beyond which the allocator is trimmed when the
// last of them has gone.
constexpr std::size_t kTrimAfterPeak = 64;
// A TCP answer's buffer (with its length prefix): small to start with, as
// large as the prefix can say for an answer that needs it.
constexpr std::size_t kTcpAnswerStart = 4096;
constexpr std::size_t kTcpAnswerMax = 2 + 65535;

core::Result<core::UniqueFd> bind_udp(const core::SocketAddr& addr, core::SocketAddr& bound) {
  const bool v6 = addr.ip.is_v6();
  core::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return core::Error::from_errno(errno);
  sockaddr_storage ss{};
  socklen_t sl = 0;
  if (v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(addr.port);
    auto b = addr.ip.to_v6().to_bytes();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    s6->sin6_scope_id = addr.ip.to_v6().scope_id();
    sl = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(addr.port);
    s4->sin_addr.s_addr = htonl(addr.ip.to_v4().to_uint());
    sl = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0) return core::Error::from_errno(errno);
  sockaddr_storage got{};
  socklen_t gl = sizeof got;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gl);
  bound = addr;
  bound.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  return fd;
}


// ---- Passing queries on to upstream resolvers ----

using Bytes = std::vector<std::uint8_t>;

constexpr auto kUpstreamUdpWait = std::chrono::seconds(2);
constexpr auto kUpstreamTcpWait = std::chrono::seconds(5);

std::uint16_t random_id() {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    static std::atomic<std::uint16_t> fallback{0x5a5a};
    id = static_cast<std::uint16_t>(fallback.fetch_add(0x9e37) ^ ::getpid());
  }
  return id;
}

bool same_question(const Bytes& query, std::size_t qend, const std::uint8_t* reply, std::size_t len) {
  if (len < qend) return false;
  for (std::size_t i = 12; i < qend; ++i)
    if (std::tolower(query[i]) != std::tolower(reply[i])) return false;
  return true;
}

// Whether `reply` answers `query` (sent with `id`).
bool answers(const Bytes& query, std::size_t qend, std::uint16_t id, const std::uint8_t* reply, std::size_t len) {
  if (len < 12 || !(reply[2] & 0x80)) return false;
  if (((reply[0] << 8) | reply[1]) != id) return false;
  if (((reply[4] << 8) | reply[5]) != 1) return false;
  return same_question(query, qend, reply, len);
}

template <class Op>
auto within(asio::steady_timer& timer, std::chrono::steady_clock::duration limit, Op op)
    -> core::Task<std::optional<typename decltype(op())::value_type>> {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(limit);
  auto got = co_await core::on_own_strand(op() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(got));
}

core::Task<std::optional<Bytes>> ask_udp(const core::SocketAddr& server, const Bytes& query, std::size_t qend,
                                         std::uint16_t id) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint ep(server.ip, server.port);
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  // Connected: replies from anyone else are not even delivered.
  if (!ec) socket.connect(ep, ec);
  if (ec) co_return std::nullopt;
  auto [sec, sent] = co_await socket.async_send(asio::buffer(query), asio::as_tuple(asio::use_awaitable));
  if (sec) co_return std::nullopt;
  asio::steady_timer timer(ex);
  const auto deadline = std::chrono::steady_clock::now() + kUpstreamUdpWait;
  Bytes reply(65535);
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto got = co_await within(timer, left, [&] {
      return socket.async_receive(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    });
    if (!got) co_return std::nullopt;
    auto [rec, n] = *got;
    if (rec) co_return std::nullopt;  // e.g. ICMP port unreachable
    if (answers(query, qend, id, reply.data(), n)) {
      reply.resize(n);
      co_return reply;
    }
  }
}

core::Task<std::optional<Bytes>> ask_tcp(const core::SocketAddr& server, const Bytes& query, std::size_t qend,
                                         std::uint16_t id) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint ep(server.ip, server.port);
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  const auto deadline = std::chrono::steady_clock::now() + kUpstreamTcpWait;
  auto left = [&] { return deadline - std::chrono::steady_clock::now(); };
  auto connected =
      co_await within(timer, left(), [&] { return socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)); });
  if (!connected || std::get<0>(*connected)) co_return std::nullopt;
  Bytes framed = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  auto wrote = co_await within(timer, left(), [&] {
    return asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
  });
  if (!wrote || std::get<0>(*wrote)) co_return std::nullopt;
  std::array<std::uint8_t, 2> prefix{};
  auto head = co_await within(timer, left(), [&] {
    return asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  });
  if (!head || std::get<0>(*head)) co_return std::nullopt;
  Bytes reply((prefix[0] << 8) | prefix[1]);
  auto body = co_await within(timer, left(), [&] {
    return asio::async_read(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  });
  if (!body || std::get<0>(*body)) co_return std::nullopt;
  if (!answers(query, qend, id, reply.data(), reply.size())) co_return std::nullopt;
  co_return reply;
}

// The first answer of `upstreams`, asked one after another, with the id of
// `query` put back; nothing when none answers.
core::Task<std::optional<Bytes>> forward_query(std::vector<core::SocketAddr> upstreams, Bytes query,
                                               std::size_t qend) {
  const std::uint8_t id_hi = query[0], id_lo = query[1];
  for (const auto& server : upstreams) {
    const std::uint16_t id = random_id();
    query[0] = static_cast<std::uint8_t>(id >> 8);
    query[1] = static_cast<std::uint8_t>(id);
    auto reply = co_await ask_udp(server, query, qend, id);
    if (reply && ((*reply)[2] & 0x02)) reply = co_await ask_tcp(server, query, qend, id);
    if (!reply) continue;
    (*reply)[0] = id_hi;
    (*reply)[1] = id_lo;
    co_return reply;
  }
  co_return std::nullopt;
}

// What goes back to the asker: the upstream's answer (cut to header and
// question with TC set when it exceeds what the asker takes over UDP, see
// QueryInfo::udp_limit), or SERVFAIL when no upstream answered. A cut answer
// to an EDNS query carries our OPT record, as every answer of ours does.
Bytes forwarded_reply(const std::optional<Bytes>& reply, const Bytes& query, const QueryInfo& info, bool udp) {
  const std::size_t qend = info.question_end;
  if (reply && (!udp || reply->size() <= info.udp_limit)) return *reply;
  Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(qend));
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode, RD
  out[3] = 0x80;                                                  // RA
  out[4] = 0;
  out[5] = 1;
  for (int i = 6; i < 12; ++i) out[i] = 0;
  if (reply) {
    out[2] |= 0x02;  // TC: ask again over TCP
    out[3] = static_cast<std::uint8_t>(((*reply)[3] & 0x80) | ((*reply)[3] & 0x0F));
  } else {
    out[3] |= 2;  // SERVFAIL
  }
  if (info.edns) {
    out[11] = 1;
    const std::uint8_t opt[] = {0, 0, 41, kUdpBuf >> 8, kUdpBuf & 0xFF, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), std::begin(opt), std::end(opt));
  }
  return out;
}

// Lowers the UDP size a query advertises to what we take ourselves, so that
// no upstream sends a larger UDP answer than we would pass on.
void offer_at_most_ours(Bytes& query, const QueryInfo& info) {
  if (!info.edns || info.edns_size_at + 2 > query.size()) return;
  std::uint8_t* size = query.data() + info.edns_size_at;
  if (((size[0] << 8) | size[1]) > static_cast<int>(kUdpBuf)) {
    size[0] = kUdpBuf >> 8;
    size[1] = kUdpBuf & 0xFF;
  }
}

// Whether `peer` may have questions passed on for it: loopback, or an
// address in one of `clients`.
bool may_forward_for(const asio::ip::address& peer, const std::vector<asio::ip::network_v4>& clients) {
  asio::ip::address ip = peer;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_loopback()) return true;
  if (!ip.is_v4()) return false;
  const auto v4 = ip.to_v4();
  for (const auto& net : clients)
    if ((v4.to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return true;
  return false;
}

// An IPv4 address that came as IPv4-mapped IPv6 as itself, so that one asker
// counts as one whichever listener it used.
asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

asio::ip::address address_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s6.sin6_addr, 16);
    return asio::ip::address_v6(b, s6.sin6_scope_id);
  }
  if (ss.ss_family == AF_INET)
    return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr));
  return {};  // unspecified: never an allowed asker
}

}  // namespace

struct DnsServer::Server : std::enable_shared_from_this<DnsServer::Server> {
  std::shared_ptr<Published> published;
  core::Executor ex;
  std::vector<core::SocketAddr> upstreams;
  std::vector<asio::ip::network_v4> forward_clients;
  std::atomic<int> forwarding{0};
  core::UniqueFd wake;  // eventfd: written once by stop() to end the UDP threads
  std::vector<std::thread> udp_threads;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<core::SocketAddr> bound;
  // One open TCP connection as the connection budget sees it. Its entry is
  // in `connections` only while its socket is open, so `fd` may be shut
  // down under `conn_mu` from any thread.
  struct TcpConn {
    int fd = -1;
    asio::ip::address asker;
    // When the connection last made progress (accepted, a request read, an
    // answer written), in steady-clock ticks.
    std::atomic<std::int64_t> progress{0};
    // When it was admitted, and whether an answer has been written on it.
    std::chrono::steady_clock::time_point admitted;
    std::atomic<bool> answered{false};
    void moved() { progress = std::chrono::steady_clock::now().time_since_epoch().count(); }
    // A connection that is new and has not had its first answer yet is
    // spared while another can go: else, when an asker's own connections
    // churn (one that never reads reopens each one closed), its fresh query
    // can be shut before the server has read it.
    bool spared(std::chrono::steady_clock::time_point now) const {
      return !answered.load(std::memory_order_relaxed) && now - admitted < kTcpFirstAnswer;
    }
  };
  std::mutex conn_mu;
  std::vector<std::shared_ptr<TcpConn>> connections;  // open TCP connections, both listeners
  std::size_t peak = 0;  // most connections open at once since the last trim
  std::atomic<bool> stopped{false};

  // Shuts down the connection (of `asker`, or of anyone) that has made no
  // progress for longest, one spared only when no other is left, and
  // forgets it; its task then ends and closes it.
  // Called under `conn_mu`.
  void evict_stalest(const asio::ip::address* asker) {
    const auto now = std::chrono::steady_clock::now();
    auto stalest = connections.end();
    bool stalest_spared = true;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (asker && (*it)->asker != *asker) continue;
      const bool spared = (*it)->spared(now);
      if (stalest == connections.end() || (stalest_spared && !spared) ||
          (spared == stalest_spared && (*it)->progress < (*stalest)->progress)) {
        stalest = it;
        stalest_spared = spared;
      }
    }
    if (stalest == connections.end()) return;
    ::shutdown((*stalest)->fd, SHUT_RDWR);
    connections.erase(stalest);
  }

  // Takes a slot for a connection from `asker`, making room when its share
  // or the whole budget is full.
  std::shared_ptr<TcpConn> admit(int fd, asio::ip::address asker) {
    auto conn = std::make_shared<TcpConn>();
    conn->fd = fd;
    conn->asker = std::move(asker);
    conn->admitted = std::chrono::steady_clock::now();
    conn->moved();
    std::lock_guard lock(conn_mu);
    const auto mine = static_cast<std::size_t>(std::count_if(
        connections.begin(), connections.end(), [&](const auto& c) { return c->asker == conn->asker; }));
    if (mine >= kMaxTcpPerAsker)
      evict_stalest(&conn->asker);
    else if (connections.size() >= kMaxTcpConnections)
      evict_stalest(nullptr);
    connections.push_back(conn);
    peak = std::max(peak, connections.size());
    return conn;
  }

  // Gives the slot back (nothing when it was taken away already); before the
  // socket closes.
  void release(const std::shared_ptr<TcpConn>& conn) {
    bool trim = false;
    {
      std::lock_guard lock(conn_mu);
      std::erase(connections, conn);
      if (connections.empty() && peak > kTrimAfterPeak) {
        peak = 0;
        trim = true;
      }
    }
    // After a burst the connections' memory is free but stays with the
    // allocator's per-thread arenas, each burst landing in other ones; give
    // it back once the last connection has gone.
    if (trim) ::malloc_trim(0);
  }

  // One UDP socket: wait for datagrams (or the wake-up), then answer them in
  // batches with recvmmsg/sendmmsg from the current snapshot.
  // Takes one of the kMaxForwarded slots, or says there is none.
  bool take_forward_slot() {
    if (upstreams.empty()) return false;
    if (forwarding.fetch_add(1) >= kMaxForwarded) {
      forwarding.fetch_sub(1);
      return false;
    }
    return true;
  }

  static core::Task<void> forward_udp(std::shared_ptr<Server> self, std::shared_ptr<core::UniqueFd> fd, Bytes query,
                                      QueryInfo info, sockaddr_storage peer, socklen_t peer_len) {
    Bytes upstream_query = query;
    offer_at_most_ours(upstream_query, info);
    auto reply = co_await forward_query(self->upstreams, std::move(upstream_query), info.question_end);
    const Bytes out = forwarded_reply(reply, query, info, true);
    if (!self->stopped)
      ::sendto(fd->get(), out.data(), out.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    self->forwarding.fetch_sub(1);
  }

  void serve_udp(std::shared_ptr<core::UniqueFd> shared_fd) {
    core::UniqueFd& fd = *shared_fd;
    std::array<std::array<std::uint8_t, 512 + 1232>, kBatch> in{};
    std::array<std::array<std::uint8_t, kUdpBuf>, kBatch> out{};
    std::array<sockaddr_storage, kBatch> peers{};
    std::array<iovec, kBatch> in_iov{}, out_iov{};
    std::array<mmsghdr, kBatch> in_msgs{}, out_msgs{};
    std::shared_ptr<const ZoneTable> table = published->get();
    std::uint64_t seen = published->version.load(std::memory_order_acquire);
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        KORVAN_ERROR(kDnsTarget, "DNS server error: IO error: " + core::Error::from_errno(errno).message());
        return;
      }
      if (fds[1].revents) return;
      while (true) {
        for (std::size_t i = 0; i < kBatch; ++i) {
          in_iov[i] = {in[i].data(), in[i].size()};
          in_msgs[i].msg_hdr = {};
          in_msgs[i].msg_hdr.msg_name = &peers[i];
          in_msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
          in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
          in_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(fd.get(), in_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // EAGAIN: back to poll; errors from ICMP are per datagram
        if (const auto v = published->version.load(std::memory_order_acquire); v != seen) {
          table = published->get();
          seen = v;
        }
        unsigned replies = 0;
        for (int i = 0; i < n; ++i) {
          QueryInfo info;
          const std::size_t len = answer_query(*table, in[i].data(), in_msgs[i].msg_len, out[replies].data(),
                                               out[replies].size(), true, &info);
          if (len == 0) continue;
          // Questions from anyone else get the REFUSED already written.
          if (info.forwardable && may_forward_for(address_of(peers[i]), forward_clients) && take_forward_slot()) {
            Bytes query(in[i].data(), in[i].data() + in_msgs[i].msg_len);
            core::spawn(ex, forward_udp(shared_from_this(), shared_fd, std::move(query), info, peers[i],
                                        in_msgs[i].msg_hdr.msg_namelen),
                        "dns forward");
            continue;
          }
          out_iov[replies] = {out[replies].data(), len};
          out_msgs[replies].msg_hdr = {};
          out_msgs[replies].msg_hdr.msg_name = &peers[i];
          out_msgs[replies].msg_hdr.msg_namelen = in_msgs[i].msg_hdr.msg_namelen;
          out_msgs[replies].msg_hdr.msg_iov = &out_iov[replies];
          out_msgs[replies].msg_hdr.msg_iovlen = 1;
          ++replies;
        }
        // `peers[i]` of a dropped query is never referenced, and each reply
        // slot points at the address of its own query.
        unsigned sent = 0;
        while (sent < replies) {
          int m = ::sendmmsg(fd.get(), out_msgs.data() + sent, replies - sent, 0);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0) {
            ++sent;  // one unreachable client must not stall the rest
            continue;
          }
          sent += static_cast<unsigned>(m);
        }
        if (static_cast<std::size_t>(n) < kBatch) break;
      }
    }
  }

  // A TCP listener's side of the process's accept loop.
  class TcpAcceptor final : public core::AcceptSource {
   public:
    TcpAcceptor(std::shared_ptr<Server> self, asio::ip::tcp::acceptor* acceptor)
        : self_(std::move(self)), acceptor_(acceptor) {}
    bool is_stopping() const override { return self_->stopped.load(); }
    core::Task<boost::system::error_code> accept_next() override {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      boost::system::error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec);
      if (peer_ec) co_return boost::system::error_code{};  // gone already; the socket closes here
      // A modest fixed send buffer (the kernel doubles it): the largest
      // answer fits, and a peer that reads nothing holds little memory and
      // meets the write limit soon.
      socket.set_option(asio::socket_base::send_buffer_size(kTcpSendBuffer), peer_ec);
      auto conn = self_->admit(socket.native_handle(), unmapped(peer.address()));
      core::spawn(acceptor_->get_executor(), serve_tcp(self_, std::move(socket), std::move(conn)),
                  "dns tcp connection");
      co_return boost::system::error_code{};
    }
    bool shed_idle() override {
      std::lock_guard lock(self_->conn_mu);
      if (self_->connections.empty()) return false;
      self_->evict_stalest(nullptr);
      return true;
    }
    void report_failure(const boost::system::error_code& ec, std::uint64_t occurrences) override {
      KORVAN_WARN(kDnsTarget, "Failed to accept connection", {{"error", ec.message()}, {"occurrences", occurrences}});
    }

   private:
    std::shared_ptr<Server> self_;
    asio::ip::tcp::acceptor* acceptor_;
  };

  static core::Task<void> accept_loop(std::shared_ptr<Server> self, asio::ip::tcp::acceptor* acceptor) {
    TcpAcceptor source(std::move(self), acceptor);
    co_await core::accept_until_shutdown(source);
  }

  // Fills `buf`; false when the peer ends, fails, stays silent for
  // kTcpSilent, or `deadline` passes.
  static core::Task<bool> read_within(asio::ip::tcp::socket& socket, asio::steady_timer& timer,
                                      asio::mutable_buffer buf, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    while (buf.size() > 0) {
      timer.expires_at(std::min(std::chrono::steady_clock::now() + kTcpSilent, deadline));
      auto got = co_await core::on_own_strand(socket.async_read_some(buf, asio::as_tuple(asio::use_awaitable)) ||
                                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return false;
      auto [ec, n] = std::get<0>(got);
      if (ec) co_return false;
      buf += n;
    }
    co_return true;
  }

  static core::Task<void> serve_tcp(std::shared_ptr<Server> self, asio::ip::tcp::socket socket,
                                    std::shared_ptr<TcpConn> conn) {
    const bool may_forward = may_forward_for(conn->asker, self->forward_clients);
    // The answer buffer is made with the first request (a connection that
    // never asks costs no more than its socket) and made large only for an
    // answer that needs it.
    std::vector<std::uint8_t> in, out;
    asio::steady_timer timer(socket.get_executor());
    while (!self->stopped) {
      const auto deadline = std::chrono::steady_clock::now() + kTcpRequest;
      std::array<std::uint8_t, 2> prefix{};
      if (!co_await read_within(socket, timer, asio::buffer(prefix), deadline)) break;
      const std::size_t len = (prefix[0] << 8) | prefix[1];
      in.resize(len);
      if (!co_await read_within(socket, timer, asio::buffer(in), deadline)) break;
      conn->moved();
      if (out.empty()) out.resize(kTcpAnswerStart);
      auto table = self->published->get();
      QueryInfo info;
      std::size_t n = answer_query(*table, in.data(), in.size(), out.data() + 2, out.size() - 2, false, &info);
      // Over TCP an answer comes truncated only when it did not fit.
      if (n >= 4 && (out[4] & 0x02) && out.size() < kTcpAnswerMax) {
        out.resize(kTcpAnswerMax);
        n = answer_query(*table, in.data(), in.size(), out.data() + 2, out.size() - 2, false, &info);
      }
      if (n == 0) continue;
      if (info.forwardable && may_forward && self->take_forward_slot()) {
        Bytes upstream_query = in;
        offer_at_most_ours(upstream_query, info);
        auto reply = co_await forward_query(self->upstreams, std::move(upstream_query), info.question_end);
        self->forwarding.fetch_sub(1);
        const Bytes answer = forwarded_reply(reply, in, info, false);
        if (answer.size() + 2 > out.size()) out.resize(std::min(answer.size() + 2, kTcpAnswerMax));
        n = std::min(answer.size(), out.size() - 2);
        std::memcpy(out.data() + 2, answer.data(), n);
      }
      out[0] = static_cast<std::uint8_t>(n >> 8);
      out[1] = static_cast<std::uint8_t>(n);
      // A peer that does not read its answers loses the connection.
      auto wrote = co_await within(timer, kTcpWrite, [&] {
        return asio::async_write(socket, asio::buffer(out.data(), n + 2), asio::as_tuple(asio::use_awaitable));
      });
      if (!wrote || std::get<0>(*wrote)) break;
      conn->answered.store(true, std::memory_order_relaxed);
      conn->moved();
    }
    self->release(conn);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

core::Status DnsServer::start(core::Executor ex, std::vector<core::SocketAddr> extra) {
  if (server_) return dns_error(DnsErrc::Server, "already started");
  auto server = std::make_shared<Server>();
  server->published = published_;
  server->ex = ex;
  server->forward_clients = forward_clients_;
  server->wake = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake.valid()) return core::Error::from_errno(errno, "Failed to start DNS server");

  struct Bound {
    core::UniqueFd udp;
    std::unique_ptr<asio::ip::tcp::acceptor> tcp;
    core::SocketAddr addr;
  };
  std::vector<Bound> bound;
  bool tcp_in_use = false;
  bool in_use = false;  // the last failure was "address in use", UDP or TCP
  auto bind_pair = [&](const core::SocketAddr& addr) -> core::Result<Bound> {
    tcp_in_use = false;
    in_use = false;
    Bound b;
    auto udp = bind_udp(addr, b.addr);
    if (!udp) {
      in_use = udp.error().code() == std::errc::address_in_use;
      return dns_error(DnsErrc::Io, udp.error().message());
    }
    b.udp = std::move(*udp);
    // TCP on the same port as UDP, which matters when port 0 was asked.
    asio::ip::tcp::endpoint ep(addr.ip, b.addr.port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      tcp_in_use = ec == asio::error::address_in_use;
      in_use = tcp_in_use;
      return dns_error(DnsErrc::Io, ec.message());
    }
    b.tcp = std::move(acceptor);
    return b;
  };
  auto bind_both = [&](const core::SocketAddr& addr) -> core::Status {
    // With port 0 the kernel picks the UDP port, which TCP may already use
    // elsewhere: pick again rather than fail.
    for (int attempt = 0;; ++attempt) {
      auto b = bind_pair(addr);
      if (b) {
        bound.push_back(std::move(*b));
        return core::ok();
      }
      if (addr.port != 0 || attempt == 16 || !tcp_in_use)
        return std::move(b).error();
    }
  };

  if (auto primary = bind_both(listen_addr_); !primary) {
    if (port_fallback_ && listen_addr_.port != 0 && in_use) {
      // Another server (another deployment's) has the port: a free one of
      // the same address serves this deployment.
      auto fallback = bind_both(core::SocketAddr(listen_addr_.ip, 0));
      if (fallback)
        KORVAN_INFO(kDnsTarget, "DNS port taken; listening on another port",
                    {{"taken", listen_addr_.to_string()}, {"addr", bound.back().addr.to_string()},
                     {"port", static_cast<std::int64_t>(bound.back().addr.port)}});
      else
        KORVAN_ERROR(kDnsTarget, "DNS server error: " + fallback.error().message());
    } else {
      KORVAN_ERROR(kDnsTarget, "DNS server error: " + primary.error().message());
    }
  }
  for (const auto& addr : extra) {
    if (auto r = bind_both(addr); !r)
      return std::move(r).error().with_context("Failed to bind the DNS server to " + addr.to_string());
  }

  for (auto& b : bound) server->bound.push_back(b.addr);
  // Never ourselves: a loop would pass each query round until it times out.
  for (const auto& up : upstreams_)
    if (std::find(server->bound.begin(), server->bound.end(), up) == server->bound.end())
      server->upstreams.push_back(up);
  for (auto& b : bound) {
    KORVAN_INFO(kDnsTarget, "DNS server listening", {{"addr", b.addr.to_string()}});
    server->udp_threads.emplace_back(
        [s = server.get(), fd = std::make_shared<core::UniqueFd>(std::move(b.udp))]() mutable { s->serve_udp(fd); });
    server->acceptors.push_back(std::move(b.tcp));
    core::spawn(ex, Server::accept_loop(server, server->acceptors.back().get()), "dns tcp listener");
  }
  server_ = std::move(server);
  return core::ok();
}

void DnsServer::set_upstreams(std::vector<core::SocketAddr> servers) { upstreams_ = std::move(servers); }

void DnsServer::set_forward_clients(std::vector<boost::asio::ip::network_v4> clients) {
  forward_clients_ = std::move(clients);
}

std::vector<core::SocketAddr> resolvers_in(const std::filesystem::path& resolv_conf) {
  std::vector<core::SocketAddr> out;
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    boost::system::error_code ec;
    // A scoped IPv6 address ("fe80::1%eth0") reads with its scope.
    const auto ip = asio::ip::make_address(value, ec);
    if (ec) continue;
    core::SocketAddr addr(ip, 53);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

std::filesystem::path host_resolv_conf() {
  if (const char* file = std::getenv("KORVAN_HOST_RESOLV_CONF"); file && *file) return file;
  return "/etc/resolv.conf";
}

void DnsServer::stop() {
  if (!server_) return;
  auto server = std::move(server_);
  server->stopped = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(server->wake.get(), &one, sizeof one);
  for (auto& t : server->udp_threads) t.join();
  server->udp_threads.clear();
  // Acceptors and connections belong to the executor's threads; shutting the
  // sockets down from here is safe and makes their pending operations end.
  for (auto& a : server->acceptors) ::shutdown(a->native_handle(), SHUT_RDWR);
  {
    std::lock_guard lock(server->conn_mu);
    for (const auto& conn : server->connections) ::shutdown(conn->fd, SHUT_RDWR);
  }
  // The acceptor loop and connections hold `server` until they end.
}

std::vector<core::SocketAddr> DnsServer::bound_addrs() const {
  if (!server_) return {};
  return server_->bound;
}

}  // namespace korvan::overlay
