#pragma once
// Answering DNS queries from a prebuilt, immutable wire-format table.
//
// The zone's records are turned into a `ZoneTable` whenever they change (rare:
// replica starts and removals); every query is then answered by copying its
// header and question and appending prebuilt answer records, with no
// allocation on the way. A table is never changed after it is built, so any
// number of threads may answer from one at once.
//
// Answers: names in the zone with addresses answer A (and ANY) queries with
// them (AA set); other types of such names, and names that only lie above
// other names (the origin, "service.local"), answer NOERROR with no records;
// other names in the zone NXDOMAIN. Outside the zone, names under "local."
// and single-label names are NXDOMAIN too (they are never passed on); other
// names outside the zone, classes other than IN, and zone transfers are
// REFUSED here, and the server may pass the forwardable ones on (see
// QueryInfo). Malformed
// questions get FORMERR, other opcodes NOTIMP; messages too short for a
// header, and responses, get no answer at all.

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/error.hpp"

namespace korvan::overlay {

struct ZoneTable {
  struct Entry {
    std::string answers;  // `count` A records in wire form, owner name compressed to the question
    std::uint16_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::string origin;  // lower-cased wire form of the zone origin
  // Lower-cased wire names; every ancestor of a name down to the origin is
  // present too (with no records), so it answers NOERROR rather than NXDOMAIN.
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> names;
};

// Builds the table of `zone` (absolute, lower-cased text such as
// "shop.local.") from absolute lower-cased names and their addresses.
core::Result<std::shared_ptr<const ZoneTable>> build_zone_table(
    std::string_view zone, const std::map<std::string, std::set<boost::asio::ip::address_v4>>& records,
    std::uint32_t ttl);

// The wire form of an absolute domain name text, or nothing when it is not one.
std::optional<std::string> name_to_wire(std::string_view name);

// What answering a query learnt about it, for passing it on.
struct QueryInfo {
  // The question lies outside the zone and outside "local.", has more than
  // one label (or none: the root), is of class IN, no zone transfer, and
  // asks for recursion: an upstream resolver may answer it.
  bool forwardable = false;
  std::size_t question_end = 0;  // offset of the first byte after the question
  // The largest UDP answer the client gets: 512 bytes without EDNS, else its
  // advertised size within 512..1232.
  std::size_t udp_limit = 512;
  bool edns = false;  // the query carried an OPT record
  std::size_t edns_size_at = 0;  // with `edns`: offset of its advertised UDP size
};

// Writes the response to the query `q` into `out` (room for `cap` bytes) and
// returns its length; 0 means "send nothing". Over UDP an answer larger than
// 512 bytes (or the client's EDNS size, at most 1232) is sent truncated (TC
// set, no records) so that the client retries over TCP. EDNS (RFC 6891): an
// OPT record of a version other than 0 is answered BADVERS, more than one
// OPT record (or one outside the additional section) FORMERR.
std::size_t answer_query(const ZoneTable& table, const std::uint8_t* q, std::size_t len, std::uint8_t* out,
                         std::size_t cap, bool udp, QueryInfo* info = nullptr);

}  // namespace korvan::overlay
