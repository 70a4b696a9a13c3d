// The DNS server answering real queries over UDP and TCP on loopback; queries
// are built and answers read with libldns, independently of the server's own
// wire handling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/src/process.hpp"
#include "overlay/src/dns.hpp"
#include "testing/src/dns_flood.hpp"
#include "testing/src/fake_resolver.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::overlay {
namespace {

using boost::asio::ip::make_address_v4;
using Bytes = std::vector<std::uint8_t>;

constexpr int kNoReply = -1;

Bytes query_bytes(const std::string& name, ldns_rr_type type, ldns_rr_class cls = LDNS_RR_CLASS_IN,
                  std::uint16_t id = 4242, bool edns = false, std::uint16_t edns_size = 1232) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  EXPECT_NE(owner, nullptr) << name;
  ldns_pkt* pkt = ldns_pkt_query_new(owner, type, cls, LDNS_RD);
  ldns_pkt_set_id(pkt, id);
  if (edns) {
    ldns_pkt_set_edns_udp_size(pkt, edns_size);
    ldns_pkt_set_edns_do(pkt, false);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
  Bytes out(wire, wire + size);
  LDNS_FREE(wire);
  ldns_pkt_free(pkt);
  return out;
}

core::UniqueFd udp_socket() {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};  // a deadline for an answer that should come at once
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

sockaddr_in loopback(std::uint16_t port) { return ipv4("127.0.0.1", port); }

// A socket of `type` whose queries come from `from` (any address: empty).
core::UniqueFd socket_from(int type, const std::string& from) {
  core::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};  // a deadline for an answer that should come at once
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!from.empty()) {
    auto sa = ipv4(from, 0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << from;
  }
  return fd;
}

std::optional<Bytes> recv_reply(int fd) {
  Bytes buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// One query to `to`:`port` from `from` (any address: empty); nothing when
// no answer comes.
std::optional<Bytes> udp_exchange_at(const std::string& from, const std::string& to, std::uint16_t port,
                                     const Bytes& q) {
  auto fd = socket_from(SOCK_DGRAM, from);
  auto sa = ipv4(to, port);
  ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return recv_reply(fd.get());
}

std::optional<Bytes> udp_exchange(std::uint16_t port, const Bytes& q) {
  return udp_exchange_at("", "127.0.0.1", port, q);
}

std::optional<Bytes> tcp_exchange_at(const std::string& from, const std::string& to, std::uint16_t port,
                                     const Bytes& q) {
  auto fd = socket_from(SOCK_STREAM, from);
  auto sa = ipv4(to, port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (::send(fd.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
    return std::nullopt;
  auto read_exact = [&](std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd.get(), p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  };
  std::uint8_t len[2];
  if (!read_exact(len, 2)) return std::nullopt;
  Bytes out((len[0] << 8) | len[1]);
  if (!read_exact(out.data(), out.size())) return std::nullopt;
  return out;
}

std::optional<Bytes> tcp_exchange(std::uint16_t port, const Bytes& q) {
  return tcp_exchange_at("", "127.0.0.1", port, q);
}

struct Answer {
  int rcode = kNoReply;
  bool aa = false;
  bool tc = false;
  bool has_opt = false;
  std::uint16_t id = 0;
  std::vector<std::string> addresses;  // sorted
  std::vector<std::uint32_t> ttls;
};

Answer parse(const std::optional<Bytes>& wire) {
  Answer a;
  if (!wire) return a;
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire->data(), wire->size()) != LDNS_STATUS_OK) {
    ADD_FAILURE() << "unparsable answer";
    return a;
  }
  a.rcode = ldns_pkt_get_rcode(pkt);
  a.aa = ldns_pkt_aa(pkt);
  a.tc = ldns_pkt_tc(pkt);
  a.id = ldns_pkt_id(pkt);
  a.has_opt = ldns_pkt_edns(pkt);
  ldns_rr_list* answers = ldns_pkt_answer(pkt);
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(answers); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answers, i);
    EXPECT_EQ(ldns_rr_get_type(rr), LDNS_RR_TYPE_A);
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    a.addresses.emplace_back(text);
    std::free(text);
    a.ttls.push_back(ldns_rr_ttl(rr));
  }
  std::sort(a.addresses.begin(), a.addresses.end());
  ldns_pkt_free(pkt);
  return a;
}

class DnsServing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::AsyncRuntime::create(2);
    ASSERT_TRUE(made.has_value());
    rt_ = std::move(*made);
    auto dns = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0), "shop.local.");
    ASSERT_TRUE(dns.has_value());
    dns_ = *dns;
    ASSERT_TRUE(dns_->start(rt_->executor()).has_value());
    ASSERT_EQ(dns_->bound_addrs().size(), 1u);
    port_ = dns_->bound_addrs()[0].port;
  }
  void TearDown() override {
    if (dns_) dns_->stop();
  }
  void add(const std::string& name, const std::string& ip) {
    ASSERT_TRUE(rt_->block_on(dns_->add_record(name, make_address_v4(ip))).has_value());
  }

  std::unique_ptr<core::AsyncRuntime> rt_;
  std::shared_ptr<DnsServer> dns_;
  std::uint16_t port_ = 0;
};

TEST_F(DnsServing, AnswersQueriesOverUdpAndTcp) {
  add("web.service.local", "10.200.0.5");
  add("web.service.local", "10.200.0.6");
  add("web", "10.200.0.5");
  add("web", "10.200.0.6");
  add("2.web.service.local", "10.200.0.6");

  struct Case {
    std::string what;
    std::string name;
    ldns_rr_type type;
    ldns_rr_class cls;
    int rcode;
    bool aa;
    std::vector<std::string> addresses;
  };
  const std::vector<std::string> both = {"10.200.0.5", "10.200.0.6"};
  const std::vector<Case> cases = {
      {"service name", "web.service.local.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, both},
      {"letter case ignored", "WEB.Service.LOCAL.Shop.Local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, both},
      {"short service name", "web.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, both},
      {"replica name", "2.web.service.local.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, {"10.200.0.6"}},
      {"ANY gives the addresses", "web.shop.local.", LDNS_RR_TYPE_ANY, LDNS_RR_CLASS_IN, 0, true, both},
      {"AAAA of a name with addresses", "web.shop.local.", LDNS_RR_TYPE_AAAA, LDNS_RR_CLASS_IN, 0, true, {}},
      {"unknown type", "web.shop.local.", static_cast<ldns_rr_type>(65280), LDNS_RR_CLASS_IN, 0, true, {}},
      {"zone origin exists", "shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, {}},
      {"name above records exists", "service.local.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 0, true, {}},
      {"missing name in the zone", "nope.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN, true, {}},
      {"a short form as written lies under local.: no such name", "web.service.local.", LDNS_RR_TYPE_A,
       LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN, false, {}},
      {"a single label as written: no such name", "web.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN,
       false, {}},
      {"local. itself", "LOCAL.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN, false, {}},
      {"another deployment's zone", "web.other.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN, false,
       {}},
      {"under local. but class CH", "web.service.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_CH, LDNS_RCODE_REFUSED, false,
       {}},
      {"a suffix that is not a label", "web.xshop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_NXDOMAIN, false,
       {}},
      {"elsewhere", "example.com.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RCODE_REFUSED, false, {}},
      {"class CH", "web.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_CH, LDNS_RCODE_REFUSED, false, {}},
      {"zone transfer", "shop.local.", LDNS_RR_TYPE_AXFR, LDNS_RR_CLASS_IN, LDNS_RCODE_REFUSED, false, {}},
  };
  for (const auto& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(c.what + (tcp ? " over TCP" : " over UDP"));
      const auto q = query_bytes(c.name, c.type, c.cls);
      const Answer a = parse(tcp ? tcp_exchange(port_, q) : udp_exchange(port_, q));
      EXPECT_EQ(a.rcode, c.rcode);
      EXPECT_EQ(a.aa, c.aa);
      EXPECT_EQ(a.id, 4242);
      EXPECT_FALSE(a.tc);
      EXPECT_EQ(a.addresses, c.addresses);
      for (auto ttl : a.ttls) EXPECT_EQ(ttl, DnsServer::kTtlSecs);
    }
  }
}

TEST_F(DnsServing, LargeAnswersTruncateOverPlainUdpOnly) {
  for (int i = 1; i <= 40; ++i) add("many", "10.200.1." + std::to_string(i));
  // 80 records take 1,280 bytes: more than any UDP answer of ours.
  for (int i = 1; i <= 80; ++i) add("more", "10.200.2." + std::to_string(i));
  // 300 records take 4,800 bytes: more than a TCP answer's first buffer.
  for (int i = 0; i < 300; ++i) add("most", "10.200." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250));
  struct Case {
    std::string what;
    std::string name;
    bool tcp;
    bool edns;
    std::uint16_t edns_size;
    bool tc;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"plain UDP: 512 bytes, truncated", "many", false, false, 0, true, 0},
      {"UDP with EDNS: fits 1232 bytes", "many", false, true, 1232, false, 40},
      {"UDP with EDNS 600: truncated", "many", false, true, 600, true, 0},
      {"UDP with EDNS below 512: 512 all the same", "many", false, true, 100, true, 0},
      {"UDP with EDNS 65000: never above 1232", "more", false, true, 65000, true, 0},
      {"TCP: everything", "many", true, false, 0, false, 40},
      {"TCP: everything, however large", "more", true, true, 65000, false, 80},
      {"TCP: larger than the first buffer", "most", true, false, 0, false, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = query_bytes(c.name + ".shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 7, c.edns, c.edns_size);
    const Answer a = parse(c.tcp ? tcp_exchange(port_, q) : udp_exchange(port_, q));
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.tc, c.tc);
    EXPECT_EQ(a.addresses.size(), c.count);
    EXPECT_EQ(a.has_opt, c.edns);
  }
}

TEST_F(DnsServing, MalformedMessages) {
  add("web", "10.200.0.5");
  const Bytes good = query_bytes("web.shop.local.", LDNS_RR_TYPE_A);
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    std::string what;
    Bytes message;
    int rcode;  // kNoReply: nothing comes back
  };
  const std::vector<Case> cases = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 5), kNoReply},
      {"empty datagram", Bytes{}, kNoReply},
      {"a response, not a query", with([](Bytes& b) { b[2] |= 0x80; }), kNoReply},
      {"two questions", with([](Bytes& b) { b[5] = 2; }), LDNS_RCODE_FORMERR},
      {"no question", with([](Bytes& b) { b[5] = 0; }), LDNS_RCODE_FORMERR},
      {"question cut short", Bytes(good.begin(), good.end() - 3), LDNS_RCODE_FORMERR},
      {"label runs past the end", Bytes(good.begin(), good.begin() + 14), LDNS_RCODE_FORMERR},
      {"compression pointer in the question", with([](Bytes& b) { b[12] = 0xC0; b[13] = 0x0C; }), LDNS_RCODE_FORMERR},
      {"reserved label type", with([](Bytes& b) { b[12] = 0x40; }), LDNS_RCODE_FORMERR},
      {"opcode STATUS", with([](Bytes& b) { b[2] = static_cast<std::uint8_t>((b[2] & 0x87) | (2 << 3)); }),
       LDNS_RCODE_NOTIMPL},
  };
  auto fd = udp_socket();
  auto sa = loopback(port_);
  std::uint16_t probe_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::sendto(fd.get(), c.message.data(), c.message.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A well-formed probe right behind it: when nothing comes back for the
    // bad message, the next reply is the probe's.
    const auto probe = query_bytes("web.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, ++probe_id);
    ::sendto(fd.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    auto first = recv_reply(fd.get());
    ASSERT_TRUE(first.has_value());
    if (c.rcode == kNoReply) {
      EXPECT_EQ(parse(first).id, probe_id);
      continue;
    }
    ASSERT_GE(first->size(), 12u);
    EXPECT_EQ((*first)[3] & 0x0F, c.rcode);
    EXPECT_EQ(((*first)[0] << 8) | (*first)[1], 4242) << "the id is echoed";
    EXPECT_EQ(parse(recv_reply(fd.get())).id, probe_id);
  }
  // The same over TCP: a bad message gets its error and the connection keeps
  // serving.
  const Answer formerr = parse(tcp_exchange(port_, with([](Bytes& b) { b[5] = 2; })));
  EXPECT_EQ(formerr.rcode, LDNS_RCODE_FORMERR);
}

// EDNS (RFC 6891): a version other than 0 is answered BADVERS (extended
// code 16: 0 in the header, 1 in our OPT record, which names version 0); two
// OPT records, or one outside the additional section, are FORMERR.
TEST_F(DnsServing, EdnsVersionsAndOptRecords) {
  add("web", "10.200.0.5");
  const Bytes edns = query_bytes("web.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 4242, true);
  ASSERT_GE(edns.size(), 11u);
  const Bytes opt(edns.end() - 11, edns.end());
  auto with = [&](auto change) {
    Bytes b = edns;
    change(b);
    return b;
  };
  struct Case {
    std::string what;
    Bytes message;
    int rcode;         // the header's four bits
    int ext_rcode;     // the upper eight bits in our OPT record; -1: no OPT record
    std::size_t answers;
  };
  const std::vector<Case> cases = {
      {"version 0", edns, 0, 0, 1},
      {"version 1: BADVERS", with([](Bytes& b) { b[b.size() - 5] = 1; }), 0, 1, 0},
      {"version 255: BADVERS", with([](Bytes& b) { b[b.size() - 5] = 255; }), 0, 1, 0},
      {"two OPT records", with([&](Bytes& b) { b.insert(b.end(), opt.begin(), opt.end()); b[11] = 2; }),
       LDNS_RCODE_FORMERR, -1, 0},
      {"OPT record in the answer section",
       with([](Bytes& b) { b[7] = 1; b[11] = 0; }), LDNS_RCODE_FORMERR, -1, 0},
      {"additional record cut short", with([](Bytes& b) { b.resize(b.size() - 3); }), LDNS_RCODE_FORMERR, -1, 0},
  };
  for (const auto& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(c.what + (tcp ? " over TCP" : " over UDP"));
      auto reply = tcp ? tcp_exchange(port_, c.message) : udp_exchange(port_, c.message);
      ASSERT_TRUE(reply.has_value());
      ASSERT_GE(reply->size(), 12u);
      EXPECT_EQ((*reply)[3] & 0x0F, c.rcode);
      EXPECT_EQ(((*reply)[0] << 8) | (*reply)[1], 4242);
      const std::size_t ar = ((*reply)[10] << 8) | (*reply)[11];
      EXPECT_EQ(ar, c.ext_rcode < 0 ? 0u : 1u);
      EXPECT_EQ(((*reply)[6] << 8) | (*reply)[7], static_cast<int>(c.answers));
      if (c.ext_rcode >= 0 && ar == 1) {
        // Our OPT record is the last 11 bytes: extended code, version 0.
        EXPECT_EQ((*reply)[reply->size() - 6], c.ext_rcode);
        EXPECT_EQ((*reply)[reply->size() - 5], 0);
      }
    }
  }
}

TEST_F(DnsServing, RecordsChangeWhileServing) {
  const auto q = query_bytes("2.web.shop.local.", LDNS_RR_TYPE_A);
  EXPECT_EQ(parse(udp_exchange(port_, q)).rcode, LDNS_RCODE_NXDOMAIN);
  add("2.web", "10.200.0.7");
  add("web", "10.200.0.7");
  add("web", "10.200.0.8");
  EXPECT_EQ(parse(udp_exchange(port_, q)).addresses, std::vector<std::string>{"10.200.0.7"});
  ASSERT_TRUE(rt_->block_on(dns_->remove_record("2.web")).has_value());
  ASSERT_TRUE(rt_->block_on(dns_->remove_address("web", make_address_v4("10.200.0.7"))).has_value());
  EXPECT_EQ(parse(udp_exchange(port_, q)).rcode, LDNS_RCODE_NXDOMAIN);
  EXPECT_EQ(parse(tcp_exchange(port_, query_bytes("web.shop.local.", LDNS_RR_TYPE_A))).addresses,
            std::vector<std::string>{"10.200.0.8"});
}

// Connections that send a length prefix and then nothing cannot hold every
// TCP slot: the server closes each once it has been silent for a few seconds
// (far sooner than the 30 s a request may take), and TCP queries work again.
TEST_F(DnsServing, SilentTcpConnectionsAreClosedSoon) {
  add("web", "10.200.0.9");
  std::vector<core::UniqueFd> silent;
  for (int i = 0; i < 256; ++i) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto sa = loopback(port_);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::uint8_t prefix[2] = {0, 40};
    ASSERT_EQ(::send(fd.get(), prefix, 2, MSG_NOSIGNAL), 2);
    silent.push_back(std::move(fd));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& fd : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))), 1) << "a silent connection stayed open";
    char c;
    EXPECT_LE(::recv(fd.get(), &c, 1, 0), 0);
  }
  EXPECT_EQ(parse(tcp_exchange(port_, query_bytes("web.shop.local.", LDNS_RR_TYPE_A))).addresses,
            std::vector<std::string>{"10.200.0.9"});
}

// Clients that send queries and never read the answers: once an answer
// cannot be written for a few seconds the connection is closed, so they do
// not keep their slots (these few are well within one asker's share, so
// nothing else closes them).
TEST_F(DnsServing, ConnectionsWhoseAnswersAreNotReadAreClosed) {
  add("web", "10.200.0.9");
  testing::NeverReadingDnsClients flood(
      testing::NeverReadingDnsClients::Options::to("127.0.0.1", port_, 10, "web.shop.local.").without_reconnecting());
  ASSERT_TRUE(testing::wait_until([&] { return flood.stalled() == 10 || !flood.failure().empty(); },
                                  std::chrono::seconds(30)))
      << "stalled " << flood.stalled();
  ASSERT_EQ(flood.failure(), "");
  EXPECT_TRUE(testing::wait_until([&] { return flood.ended() == 10; }, std::chrono::seconds(120)))
      << flood.ended() << " of 10 closed";
}

// 300 connections that pour queries and never read, reopened as soon as the
// server closes them, from one address: a fresh TCP query is still
// answered, from another address and from the same one (whose newest
// connection takes the place of its own stalest).
TEST_F(DnsServing, ClientsThatNeverReadCannotLockOthersOut) {
  add("web", "10.200.0.9");
  testing::NeverReadingDnsClients flood(
      testing::NeverReadingDnsClients::Options::to("127.0.0.1", port_, 300, "web.shop.local.").coming_from("127.0.0.1"));
  ASSERT_TRUE(testing::wait_until([&] { return flood.stalled() >= 300 || !flood.failure().empty(); },
                                  std::chrono::seconds(60)))
      << "stalled " << flood.stalled();
  ASSERT_EQ(flood.failure(), "");
  for (int round = 0; round < 5; ++round) {
    for (const std::string from : {"127.0.0.1", "127.0.0.2"}) {
      SCOPED_TRACE(from + ", round " + std::to_string(round));
      const auto got = testing::dns_query_a_tcp("127.0.0.1", port_, "web.shop.local.", from);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->addresses, std::vector<std::string>{"10.200.0.9"});
    }
  }
  EXPECT_GT(flood.ended(), 0) << "the flood's connections are closed to make room";
}

// One asker holds at most its share of the connection slots: while one
// address floods, the open connections of three others (together more than
// the flood would leave them if it took all it could) keep being served.
TEST_F(DnsServing, OneAskerCannotTakeEverySlot) {
  add("web", "10.200.0.9");
  const auto q = query_bytes("web.shop.local.", LDNS_RR_TYPE_A);
  Bytes framed = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  // One exchange on an open connection: whether a whole answer came back.
  auto ask_on = [&](int fd) -> bool {
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) return false;
    std::uint8_t prefix[2];
    if (::recv(fd, prefix, 2, MSG_WAITALL) != 2) return false;
    Bytes answer(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    return ::recv(fd, answer.data(), answer.size(), MSG_WAITALL) == static_cast<ssize_t>(answer.size());
  };
  std::vector<core::UniqueFd> kept;
  for (int i = 0; i < 180; ++i) {
    auto fd = socket_from(SOCK_STREAM, "127.0.0." + std::to_string(3 + i % 3));
    auto sa = loopback(port_);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(ask_on(fd.get())) << i;
    kept.push_back(std::move(fd));
  }
  testing::NeverReadingDnsClients flood(
      testing::NeverReadingDnsClients::Options::to("127.0.0.1", port_, 300, "web.shop.local.").coming_from("127.0.0.2"));
  // Until the flood has had connections closed for a while (it is beyond
  // its share), well within the time the kept ones may stay silent.
  testing::wait_until([&] { return flood.ended() >= 300 || !flood.failure().empty(); }, std::chrono::seconds(2));
  ASSERT_EQ(flood.failure(), "");
  int served = 0;
  for (auto& fd : kept) served += ask_on(fd.get()) ? 1 : 0;
  EXPECT_EQ(served, 180);
}

// Names outside the zone are passed on to the upstream resolvers (here
// another DnsServer, standing in for the host's resolver) over UDP, and over
// TCP when the UDP answer came truncated; what may not be passed on is still
// refused, and an upstream that does not answer gives SERVFAIL.
TEST(DnsForwarding, NamesOutsideTheZoneGoUpstream) {
  auto made = core::AsyncRuntime::create(2);
  ASSERT_TRUE(made.has_value());
  auto& rt = *made;
  const auto loopback_any = core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0);
  auto upstream = DnsServer::create(loopback_any, "example.");
  ASSERT_TRUE(upstream.has_value());
  ASSERT_TRUE((*upstream)->start(rt->executor()).has_value());
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(rt->block_on((*upstream)->add_record("many", make_address_v4("192.0.2." + std::to_string(i))))
                    .has_value());
  ASSERT_TRUE(rt->block_on((*upstream)->add_record("www", make_address_v4("192.0.2.80"))).has_value());

  // A resolver that is not there first (its port closed): the next answers.
  std::uint16_t closed_port = 0;
  {
    core::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto sa = loopback(0);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    closed_port = ntohs(sa.sin_port);
  }
  const core::SocketAddr closed_addr(boost::asio::ip::make_address("127.0.0.1"), closed_port);
  // One that never answers, for the case where none does.
  core::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto silent_sa = loopback(0);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&silent_sa), sizeof silent_sa), 0);
  socklen_t sl = sizeof silent_sa;
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&silent_sa), &sl);
  const core::SocketAddr silent_addr(boost::asio::ip::make_address("127.0.0.1"), ntohs(silent_sa.sin_port));

  auto dns = DnsServer::create(loopback_any, "shop.local.");
  ASSERT_TRUE(dns.has_value());
  (*dns)->set_upstreams({closed_addr, (*upstream)->bound_addrs().at(0)});
  ASSERT_TRUE((*dns)->start(rt->executor()).has_value());
  ASSERT_TRUE(rt->block_on((*dns)->add_record("web", make_address_v4("10.200.0.5"))).has_value());
  const std::uint16_t port = (*dns)->bound_addrs().at(0).port;

  std::vector<std::string> many;
  for (int i = 1; i <= 40; ++i) many.push_back("192.0.2." + std::to_string(i));
  std::sort(many.begin(), many.end());
  struct Case {
    std::string what;
    std::string name;
    ldns_rr_type type;
    ldns_rr_class cls;
    bool tcp;
    int rcode;
    bool tc;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"own zone: answered here", "web.shop.local.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, false, 0, false, {"10.200.0.5"}},
      {"outside: the upstream's answer", "www.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, false, 0, false,
       {"192.0.2.80"}},
      {"outside over TCP", "www.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, true, 0, false, {"192.0.2.80"}},
      {"upstream's NXDOMAIN passed on", "nope.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, false, LDNS_RCODE_NXDOMAIN,
       false, {}},
      {"too large for plain UDP: truncated for the asker", "many.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, false, 0,
       true, {}},
      {"the same over TCP: everything (upstream asked over TCP)", "many.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN,
       true, 0, false, many},
      {"zone transfer: refused", "example.", LDNS_RR_TYPE_AXFR, LDNS_RR_CLASS_IN, true, LDNS_RCODE_REFUSED, false, {}},
      {"class CH: refused", "www.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_CH, false, LDNS_RCODE_REFUSED, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = query_bytes(c.name, c.type, c.cls, 777);
    const Answer a = parse(c.tcp ? tcp_exchange(port, q) : udp_exchange(port, q));
    EXPECT_EQ(a.rcode, c.rcode);
    EXPECT_EQ(a.id, 777) << "the asker's id";
    EXPECT_EQ(a.tc, c.tc);
    EXPECT_EQ(a.addresses, c.addresses);
  }
  // Without recursion desired nothing is passed on.
  Bytes no_rd = query_bytes("www.example.", LDNS_RR_TYPE_A);
  no_rd[2] &= static_cast<std::uint8_t>(~0x01);
  EXPECT_EQ(parse(udp_exchange(port, no_rd)).rcode, LDNS_RCODE_REFUSED);

  // No upstream answers: SERVFAIL, after the upstream's time-out.
  auto lonely = DnsServer::create(loopback_any, "shop.local.");
  ASSERT_TRUE(lonely.has_value());
  (*lonely)->set_upstreams({silent_addr});
  ASSERT_TRUE((*lonely)->start(rt->executor()).has_value());
  EXPECT_EQ(parse(udp_exchange((*lonely)->bound_addrs().at(0).port, query_bytes("www.example.", LDNS_RR_TYPE_A))).rcode,
            LDNS_RCODE_SERVFAIL);
  (*lonely)->stop();
  (*dns)->stop();
  (*upstream)->stop();
}

// A server for "shop.local." whose upstream is a resolver this test
// controls, which answers every name with a forged address. Made in the
// calling thread's network namespace.
struct ForgedUpstream {
  ForgedUpstream() {
    auto made = core::AsyncRuntime::create(2);
    EXPECT_TRUE(made.has_value());
    rt = std::move(*made);
    auto made_upstream = testing::FakeResolver::start("127.0.0.1");
    EXPECT_TRUE(made_upstream.has_value()) << made_upstream.error().flat();
    upstream = std::move(*made_upstream);
    upstream->serve_forged("192.0.2.66");
  }
  ~ForgedUpstream() {
    if (dns) dns->stop();
  }
  // Starts the server on `listen` (any port), passing questions on for
  // askers in `clients` besides loopback; true when it serves.
  bool start(const std::string& listen = "127.0.0.1", std::vector<boost::asio::ip::network_v4> clients = {}) {
    auto made = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address(listen), 0), "shop.local.");
    if (!made) return false;
    dns = *made;
    dns->set_upstreams({core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), upstream->port())});
    dns->set_forward_clients(std::move(clients));
    if (!dns->start(rt->executor()) || dns->bound_addrs().size() != 1) return false;
    for (const char* name : {"db.service.local", "2.db.service.local", "db"})
      if (!rt->block_on(dns->add_record(name, make_address_v4("10.200.0.9")))) return false;
    port = dns->bound_addrs().at(0).port;
    return true;
  }

  std::unique_ptr<core::AsyncRuntime> rt;
  std::unique_ptr<testing::FakeResolver> upstream;
  std::shared_ptr<DnsServer> dns;
  std::uint16_t port = 0;
};

// The deployment's short forms asked as written, and single labels, are
// answered here however the upstream would answer them: the forger never
// hears of them. Names that merely look alike still go upstream.
TEST(DnsForwardingLimits, LocalAndSingleLabelNamesAreNeverPassedOn) {
  ForgedUpstream f;
  ASSERT_TRUE(f.start());
  struct Case {
    std::string what;
    std::string name;
    ldns_rr_type type;
    int rcode;
    std::vector<std::string> addresses;
    bool upstream;  // passed on
  };
  const std::vector<std::string> forged = {"192.0.2.66"}, own = {"10.200.0.9"};
  const std::vector<Case> cases = {
      {"service's short form as written", "db.service.local.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"replica's short form as written", "2.db.service.local.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"its AAAA", "db.service.local.", LDNS_RR_TYPE_AAAA, LDNS_RCODE_NXDOMAIN, {}, false},
      {"upper case", "DB.Service.LOCAL.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"single label", "db.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"single label elsewhere", "intranet.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"another deployment", "db.service.local.other.local.", LDNS_RR_TYPE_A, LDNS_RCODE_NXDOMAIN, {}, false},
      {"searched form: the zone's", "db.service.local.shop.local.", LDNS_RR_TYPE_A, 0, own, false},
      {"searched replica form", "2.db.service.local.shop.local.", LDNS_RR_TYPE_A, 0, own, false},
      {"searched single label", "db.shop.local.", LDNS_RR_TYPE_A, 0, own, false},
      {"outside name", "www.example.", LDNS_RR_TYPE_A, 0, forged, true},
      {"local as a first label", "local.example.", LDNS_RR_TYPE_A, 0, forged, true},
      {"a label ending in local", "db.notlocal.", LDNS_RR_TYPE_A, 0, forged, true},
  };
  for (bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (tcp ? " over TCP" : " over UDP"));
      const auto before = f.upstream->questions().size();
      const auto q = query_bytes(c.name, c.type, LDNS_RR_CLASS_IN, 31);
      const Answer a = parse(tcp ? tcp_exchange(f.port, q) : udp_exchange(f.port, q));
      EXPECT_EQ(a.rcode, c.rcode);
      EXPECT_EQ(a.id, 31);
      EXPECT_EQ(a.addresses, c.addresses);
      EXPECT_EQ(f.upstream->questions().size(), before + (c.upstream ? 1 : 0));
    }
  }
}

// Over UDP an upstream's answer reaches the asker only when it fits what
// the asker advertised (512 bytes without EDNS) and 1,232 bytes; a larger
// one comes as a truncated answer (TC, no records, our OPT record when the
// asker sent one) and the asker gets it whole over TCP. The size passed
// upstream is never above 1,232.
TEST(DnsForwardingLimits, ForwardedUdpAnswersAreCappedAtWhatTheAskerTakes) {
  ForgedUpstream f;
  ASSERT_TRUE(f.start());
  struct Case {
    std::string what;
    unsigned records;  // each 16 bytes; header, question and OPT some 40 more
    bool tcp;
    bool edns;
    std::uint16_t edns_size;
    bool tc;
  };
  const std::vector<Case> cases = {
      {"plain UDP, small", 5, false, false, 0, false},
      {"plain UDP, above 512", 40, false, false, 0, true},
      {"EDNS 1232, fits", 70, false, true, 1232, false},
      {"EDNS 800, above it", 70, false, true, 800, true},
      {"EDNS 4096, fits 1232", 70, false, true, 4096, false},
      {"EDNS 4096, above 1232", 90, false, true, 4096, true},
      {"EDNS 65000, far above 1232", 350, false, true, 65000, true},
      {"TCP, whole", 350, true, true, 65000, false},
      {"TCP without EDNS, whole", 90, true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.upstream->serve_forged("192.0.2.1", c.records);
    const auto before = f.upstream->questions().size();
    const auto q = query_bytes("big.example.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 55, c.edns, c.edns_size);
    const auto reply = c.tcp ? tcp_exchange(f.port, q) : udp_exchange(f.port, q);
    ASSERT_TRUE(reply.has_value());
    if (!c.tcp) {
      EXPECT_LE(reply->size(), c.edns ? std::clamp<std::size_t>(c.edns_size, 512, 1232) : 512u);
    }
    const Answer a = parse(reply);
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(a.id, 55);
    EXPECT_EQ(a.tc, c.tc);
    EXPECT_EQ(a.addresses.size(), c.tc ? 0u : c.records);
    if (c.tc) {
      EXPECT_EQ(a.has_opt, c.edns) << "a truncated answer to an EDNS query says so in EDNS";
    }
    const auto asked = f.upstream->questions();
    ASSERT_GT(asked.size(), before);
    EXPECT_EQ(asked.back().edns_size, c.edns ? std::min<std::uint16_t>(c.edns_size, 1232) : 0);
  }
}

// Questions are passed on only for askers on loopback or in the overlay's
// network; anyone else who reaches the server (from the host's network,
// through a route to the overlay address) is refused, though the zone's own
// names are still answered for it. In a namespace of the test's own, whose
// loopback carries the addresses the askers come from.
TEST(DnsForwardingAskers, OnlyLoopbackAndTheOverlayHaveQuestionsPassedOn) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  testing::PrivateNetns netns;
  KORVAN_REQUIRE(netns.ok(), "a private network namespace");
  for (const char* a : {"10.200.0.1/32", "10.200.3.3/32", "10.201.0.1/32", "192.0.2.9/32"}) {
    auto added = testing::run_command({"ip", "addr", "add", a, "dev", "lo"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  {
  // Everything here lives in the namespace: the runtime's threads, the
  // forger and the server.
  ForgedUpstream f;
  ASSERT_TRUE(f.start("10.200.0.1", {boost::asio::ip::make_network_v4("10.200.0.0/16")}));
  struct Case {
    std::string what;
    std::string from;
    std::string name;
    int rcode;
    std::vector<std::string> addresses;
  };
  const std::vector<std::string> forged = {"192.0.2.66"}, own = {"10.200.0.9"};
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1", "www.example.", 0, forged},
      {"another loopback address", "127.0.0.2", "www.example.", 0, forged},
      {"the overlay address itself", "10.200.0.1", "www.example.", 0, forged},
      {"a replica on the overlay", "10.200.3.3", "www.example.", 0, forged},
      {"just outside the overlay", "10.201.0.1", "www.example.", LDNS_RCODE_REFUSED, {}},
      {"the host's network", "192.0.2.9", "www.example.", LDNS_RCODE_REFUSED, {}},
      {"the host's network: the zone still answers", "192.0.2.9", "db.service.local.shop.local.", 0, own},
      {"the host's network: local names stay local", "192.0.2.9", "db.service.local.", LDNS_RCODE_NXDOMAIN, {}},
  };
  for (bool tcp : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (tcp ? " over TCP" : " over UDP"));
      const auto before = f.upstream->questions().size();
      const auto q = query_bytes(c.name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, 9);
      const Answer a =
          parse(tcp ? tcp_exchange_at(c.from, "10.200.0.1", f.port, q) : udp_exchange_at(c.from, "10.200.0.1", f.port, q));
      EXPECT_EQ(a.rcode, c.rcode);
      EXPECT_EQ(a.addresses, c.addresses);
      EXPECT_EQ(f.upstream->questions().size(), before + (c.addresses == forged ? 1 : 0))
          << "only what is passed on reaches the upstream";
    }
  }
  }
  // The namespace, its addresses and everything in it go with `netns`.
}

TEST(DnsForwarding, ResolversOfAResolvConf) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv-resolv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "resolv.conf";
  {
    std::ofstream out(file);
    out << "# comment\nsearch example\nnameserver 127.0.0.53\nnameserver  192.0.2.1  # trailing\n"
           "nameserver 2001:db8::1\nnameserver not-an-address\nnameserver 127.0.0.53\noptions edns0\n";
  }
  std::vector<std::string> got;
  for (const auto& a : resolvers_in(file)) got.push_back(a.to_string());
  const std::vector<std::string> want = {"127.0.0.53:53", "192.0.2.1:53", "[2001:db8::1]:53"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(resolvers_in(dir / "missing").empty());
  std::filesystem::remove_all(dir);
  ::setenv("KORVAN_HOST_RESOLV_CONF", "/tmp/elsewhere.conf", 1);
  EXPECT_EQ(host_resolv_conf(), "/tmp/elsewhere.conf");
  ::unsetenv("KORVAN_HOST_RESOLV_CONF");
  EXPECT_EQ(host_resolv_conf(), "/etc/resolv.conf");
}

TEST(DnsServerStart, BindFailures) {
  auto made = core::AsyncRuntime::create(1);
  ASSERT_TRUE(made.has_value());
  auto& rt = *made;

  // The listen address taken: logged, start still succeeds, nothing bound.
  core::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sa = loopback(0);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t taken = ntohs(sa.sin_port);
  auto busy = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), taken), "shop.local.");
  ASSERT_TRUE(busy.has_value());
  EXPECT_TRUE((*busy)->start(rt->executor()).has_value());
  EXPECT_TRUE((*busy)->bound_addrs().empty());
  (*busy)->stop();

  // With the fallback on, a port the kernel picks on the same address.
  auto moved = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), taken), "shop.local.");
  ASSERT_TRUE(moved.has_value());
  (*moved)->set_port_fallback(true);
  EXPECT_TRUE((*moved)->start(rt->executor()).has_value());
  ASSERT_EQ((*moved)->bound_addrs().size(), 1u);
  EXPECT_EQ((*moved)->bound_addrs()[0].ip, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_NE((*moved)->bound_addrs()[0].port, taken);
  EXPECT_NE((*moved)->bound_addrs()[0].port, 0);
  (*moved)->stop();

  // An extra address that cannot be bound: an error naming it.
  auto dns = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0), "shop.local.");
  ASSERT_TRUE(dns.has_value());
  const core::SocketAddr foreign(boost::asio::ip::make_address("192.0.2.1"), 53);
  auto started = (*dns)->start(rt->executor(), {foreign});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "Failed to bind the DNS server to 192.0.2.1:53");
  EXPECT_TRUE(started.error().has(DnsErrc::Io));
}

}  // namespace
}  // namespace korvan::overlay
