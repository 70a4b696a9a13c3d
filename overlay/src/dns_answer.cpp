#include "overlay/src/dns_answer.hpp"

#include <ldns/ldns.h>

#include <cstring>

namespace korvan::overlay {

namespace {

constexpr std::size_t kHeader = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kTypeIxfr = 251;
constexpr std::uint16_t kTypeAxfr = 252;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassAny = 255;
constexpr std::uint8_t kFormErr = 1, kNxDomain = 3, kNotImp = 4, kRefused = 5;
constexpr std::size_t kPlainUdp = 512;
// The EDNS buffer size we offer and honour at most: small enough to avoid IP
// fragmentation on any usual path.
constexpr std::size_t kEdnsUdp = 1232;
constexpr std::size_t kOptLen = 11;
// The upper eight bits of BADVERS (16), carried in the OPT record's TTL.
constexpr std::uint8_t kBadVersHigh = 1;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint8_t lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

// A header-only reply: id, opcode and RD echoed, QR set.
std::size_t header_only(const std::uint8_t* q, std::uint8_t* out, std::size_t cap, std::uint8_t rcode) {
  if (cap < kHeader) return 0;
  std::memset(out, 0, kHeader);
  out[0] = q[0];
  out[1] = q[1];
  out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // QR, opcode, RD
  out[3] = rcode;
  return kHeader;
}

// Whether the wire name `key` (its labels starting at `starts`, the last
// one the root's) lies under "local.", or is it.
bool ends_with_local(const std::uint8_t* key, std::size_t klen, const std::size_t* starts, std::size_t labels) {
  static constexpr std::uint8_t kLocal[] = {5, 'l', 'o', 'c', 'a', 'l', 0};
  if (labels < 2) return false;
  const std::size_t at = starts[labels - 2];
  return klen - at == sizeof kLocal && std::memcmp(key + at, kLocal, sizeof kLocal) == 0;
}

}  // namespace

std::optional<std::string> name_to_wire(std::string_view name) {
  std::string text(name);
  ldns_rdf* rdf = nullptr;
  if (ldns_str2rdf_dname(&rdf, text.c_str()) != LDNS_STATUS_OK || !rdf) return std::nullopt;
  std::string wire(reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf));
  ldns_rdf_deep_free(rdf);
  for (auto& c : wire) c = static_cast<char>(lower(static_cast<std::uint8_t>(c)));
  return wire;
}

core::Result<std::shared_ptr<const ZoneTable>> build_zone_table(
    std::string_view zone, const std::map<std::string, std::set<boost::asio::ip::address_v4>>& records,
    std::uint32_t ttl) {
  auto table = std::make_shared<ZoneTable>();
  auto origin = name_to_wire(zone);
  if (!origin) return core::Error::make("Invalid domain name: " + std::string(zone));
  table->origin = *origin;
  table->names[table->origin];
  for (const auto& [name, addresses] : records) {
    auto wire = name_to_wire(name);
    if (!wire) return core::Error::make("Invalid domain name: " + name);
    auto& entry = table->names[*wire];
    for (const auto& a : addresses) {
      // Owner name as a pointer to the question (offset 12), type A, class
      // IN, TTL, length 4, address.
      std::uint8_t rr[16] = {0xC0, 0x0C, 0, kTypeA, 0, kClassIn};
      rr[6] = static_cast<std::uint8_t>(ttl >> 24);
      rr[7] = static_cast<std::uint8_t>(ttl >> 16);
      rr[8] = static_cast<std::uint8_t>(ttl >> 8);
      rr[9] = static_cast<std::uint8_t>(ttl);
      rr[10] = 0;
      rr[11] = 4;
      const auto bytes = a.to_bytes();
      std::memcpy(rr + 12, bytes.data(), 4);
      entry.answers.append(reinterpret_cast<const char*>(rr), sizeof rr);
      ++entry.count;
    }
    // The names between this one and the origin exist, without records.
    std::size_t pos = 0;
    const std::string& w = *wire;
    while (pos < w.size() && w[pos] != 0) {
      pos += 1 + static_cast<std::uint8_t>(w[pos]);
      std::string_view rest(w.data() + pos, w.size() - pos);
      if (rest.size() < table->origin.size()) break;
      table->names.try_emplace(std::string(rest));
      if (rest == table->origin) break;
    }
  }
  return std::shared_ptr<const ZoneTable>(std::move(table));
}

std::size_t answer_query(const ZoneTable& table, const std::uint8_t* q, std::size_t len, std::uint8_t* out,
                         std::size_t cap, bool udp, QueryInfo* info) {
  if (info) *info = QueryInfo{};
  if (len < kHeader || (q[2] & 0x80)) return 0;  // no header, or a response: stay silent
  const std::uint8_t opcode = (q[2] >> 3) & 0x0F;
  if (opcode != 0) return header_only(q, out, cap, kNotImp);
  if (get16(q + 4) != 1) return header_only(q, out, cap, kFormErr);

  // The question name, lower-cased into `key`; compression is not allowed in
  // a question that is the first name of the message.
  std::uint8_t key[256];
  std::size_t pos = kHeader, klen = 0;
  std::size_t label_starts[128];
  std::size_t labels = 0;
  while (true) {
    if (pos >= len) return header_only(q, out, cap, kFormErr);
    const std::uint8_t l = q[pos];
    if (l & 0xC0) return header_only(q, out, cap, kFormErr);
    if (klen + 1 + l > 255 || pos + 1 + l > len) return header_only(q, out, cap, kFormErr);
    label_starts[labels++] = klen;
    key[klen++] = l;
    for (std::size_t i = 0; i < l; ++i) key[klen++] = lower(q[pos + 1 + i]);
    pos += 1 + l;
    if (l == 0) break;
  }
  if (pos + 4 > len) return header_only(q, out, cap, kFormErr);
  const std::uint16_t qtype = get16(q + pos);
  const std::uint16_t qclass = get16(q + pos + 2);
  const std::size_t qend = pos + 4;

  // The records after the question: an OPT record (EDNS) may only be in the
  // additional section, at most once (RFC 6891).
  bool edns = false;
  std::uint8_t edns_version = 0;
  std::size_t client_udp = kPlainUdp;
  std::size_t client_udp_at = 0;
  {
    const std::size_t counts[3] = {get16(q + 6), get16(q + 8), get16(q + 10)};
    std::size_t at = qend;
    unsigned opts = 0;
    for (int section = 0; section < 3; ++section) {
      for (std::size_t i = 0; i < counts[section]; ++i) {
        // Owner name: labels, ending in the root or a compression pointer.
        const std::size_t owner = at;
        while (true) {
          if (at >= len) return header_only(q, out, cap, kFormErr);
          const std::uint8_t l = q[at];
          if ((l & 0xC0) == 0xC0) {
            at += 2;
            break;
          }
          if (l & 0xC0) return header_only(q, out, cap, kFormErr);
          at += 1 + l;
          if (l == 0) break;
        }
        if (at + 10 > len) return header_only(q, out, cap, kFormErr);
        const std::uint16_t type = get16(q + at);
        const std::size_t rdlen = get16(q + at + 8);
        if (at + 10 + rdlen > len) return header_only(q, out, cap, kFormErr);
        if (type == kTypeOpt) {
          // Only in the additional section, only once, owned by the root.
          if (section != 2 || ++opts > 1 || q[owner] != 0) return header_only(q, out, cap, kFormErr);
          edns = true;
          client_udp = get16(q + at + 2);
          client_udp_at = at + 2;
          edns_version = q[at + 5];
        }
        at += 10 + rdlen;
      }
    }
  }
  // What the asker takes over UDP: 512 bytes without EDNS, else what it
  // advertised, but never less than 512 nor more than we offer.
  const std::size_t udp_limit =
      edns ? (client_udp < kPlainUdp ? kPlainUdp : (client_udp > kEdnsUdp ? kEdnsUdp : client_udp)) : kPlainUdp;
  std::size_t limit = udp ? udp_limit : cap;
  if (limit > cap) limit = cap;
  if (info) {
    info->question_end = qend;
    info->udp_limit = udp_limit;
    info->edns = edns;
    info->edns_size_at = client_udp_at;
  }
  // A version we do not speak: BADVERS (extended code 16) with our OPT
  // record, which names version 0.
  if (edns && edns_version != 0) {
    if (qend + kOptLen > cap) return header_only(q, out, cap, kFormErr);
    out[0] = q[0];
    out[1] = q[1];
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));
    out[3] = 0;  // the low four bits of 16
    put16(out + 4, 1);
    put16(out + 6, 0);
    put16(out + 8, 0);
    put16(out + 10, 1);
    std::memcpy(out + kHeader, q + kHeader, qend - kHeader);
    const std::uint8_t rr[kOptLen] = {0, 0, kTypeOpt, static_cast<std::uint8_t>(kEdnsUdp >> 8),
                                      static_cast<std::uint8_t>(kEdnsUdp & 0xFF), kBadVersHigh, 0, 0, 0, 0, 0};
    std::memcpy(out + qend, rr, kOptLen);
    return qend + kOptLen;
  }

  std::uint8_t rcode = 0;
  bool authoritative = false;
  const ZoneTable::Entry* entry = nullptr;
  bool in_zone = false;
  for (std::size_t i = 0; i < labels; ++i) {
    const std::size_t rest = klen - label_starts[i];
    if (rest == table.origin.size() &&
        std::memcmp(key + label_starts[i], table.origin.data(), rest) == 0) {
      in_zone = true;
      break;
    }
    if (rest < table.origin.size()) break;
  }
  // Names under "local." (a special-use domain that no outside resolver
  // should be asked about) and single-label names are ours to answer: a
  // replica's short forms ("db.service.local", "web") never leave the host,
  // whatever another resolver would say. Outside the zone they do not exist.
  const bool local_only = !in_zone && (labels == 2 || ends_with_local(key, klen, label_starts, labels));
  const bool transfer = qtype == kTypeAxfr || qtype == kTypeIxfr;
  if (local_only && (qclass == kClassIn || qclass == kClassAny) && !transfer) {
    rcode = kNxDomain;
  } else if (!in_zone || (qclass != kClassIn && qclass != kClassAny) || transfer) {
    rcode = kRefused;
    // Another zone's name, asked by a resolver that wants recursion: an
    // upstream resolver may answer it.
    if (info && !in_zone && !local_only && qclass == kClassIn && !transfer && (q[2] & 0x01))
      info->forwardable = true;
  } else {
    authoritative = true;
    auto it = table.names.find(std::string_view(reinterpret_cast<const char*>(key), klen));
    if (it == table.names.end()) {
      rcode = kNxDomain;
    } else if (qtype == kTypeA || qtype == kTypeAny) {
      entry = &it->second;
    }
  }

  const std::size_t opt = edns ? kOptLen : 0;
  std::size_t total = qend + opt + (entry ? entry->answers.size() : 0);
  bool truncated = false;
  if (total > limit) {
    truncated = true;
    entry = nullptr;
    total = qend + opt;
  }
  if (total > cap) return header_only(q, out, cap, kFormErr);

  out[0] = q[0];
  out[1] = q[1];
  out[2] = static_cast<std::uint8_t>(0x80 | (authoritative ? 0x04 : 0) | (truncated ? 0x02 : 0) | (q[2] & 0x01));
  out[3] = rcode;
  put16(out + 4, 1);
  put16(out + 6, entry ? entry->count : 0);
  put16(out + 8, 0);
  put16(out + 10, edns ? 1 : 0);
  std::memcpy(out + kHeader, q + kHeader, qend - kHeader);
  std::size_t w = qend;
  if (entry) {
    std::memcpy(out + w, entry->answers.data(), entry->answers.size());
    w += entry->answers.size();
  }
  if (edns) {
    const std::uint8_t rr[kOptLen] = {0, 0, kTypeOpt, static_cast<std::uint8_t>(kEdnsUdp >> 8),
                                      static_cast<std::uint8_t>(kEdnsUdp & 0xFF), 0, 0, 0, 0, 0, 0};
    std::memcpy(out + w, rr, kOptLen);
    w += kOptLen;
  }
  return w;
}

}  // namespace korvan::overlay
