#pragma once
// The Raft engine's whole storage, in process memory: the log and the vote
// (MemLogStore) and the state machine (MemStateMachine). `RaftStore` is a
// cheap copyable handle; copies share both records, so a copy taken as a log
// reader or a snapshot builder sees every later change.
//
// Guards: each record has its own reader-writer lock, taken by every
// operation for the in-memory work only and never held across a suspension
// (none of these operations suspends). The engine's wrapper lock, which
// serialises every call the engine makes through its storage views, is the
// strand the engine runs on (coordinator.cpp): libraft calls its storage
// synchronously from that strand. The two record locks are never held
// together.
//
// No operation of the log half fails. Of the state-machine half only
// `make_snapshot` (writer failure) and `restore_snapshot` (a body that is not
// a complete cluster state) fail; a failed restore leaves the record as it was.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/error.hpp"
#include "scheduler/src/raft/cluster_state.hpp"

namespace korvan::scheduler::raft {

// The vote this node saved: the term and the node it voted for, and whether
// that node's leadership is established.
struct Vote {
  LeaderId leader_id;
  bool committed = false;
  bool operator==(const Vote&) const = default;
};

struct BlankPayload {
  bool operator==(const BlankPayload&) const = default;
};
using EntryPayload = std::variant<BlankPayload, ClusterCommand, Membership>;

struct LogEntry {
  LogId log_id;
  EntryPayload payload;
  bool operator==(const LogEntry&) const = default;
};

// A range of log indexes; each end included, excluded or open.
struct LogRange {
  enum class Bound { Included, Excluded, Unbounded };
  Bound start_kind = Bound::Included;
  std::uint64_t start = 0;
  Bound end_kind = Bound::Unbounded;
  std::uint64_t end = 0;

  // [start, end)
  static LogRange half_open(std::uint64_t start, std::uint64_t end) {
    return {Bound::Included, start, Bound::Excluded, end};
  }
  static LogRange single(std::uint64_t index) { return {Bound::Included, index, Bound::Included, index}; }
  static LogRange from(std::uint64_t start) { return {Bound::Included, start, Bound::Unbounded, 0}; }
};

struct LogState {
  std::optional<LogId> last_purged_log_id;
  std::optional<LogId> last_log_id;  // of the highest stored entry; none when the log is empty
};

struct SnapshotMeta {
  std::optional<LogId> last_log_id;
  StoredMembership last_membership;
  std::string snapshot_id;
};

// An in-memory byte buffer with a read/write position.
struct SnapshotData {
  std::string bytes;
  std::size_t position = 0;
};

struct Snapshot {
  SnapshotMeta meta;
  SnapshotData data;
};

// "T<term>-N<node>-<index>", or "0-0" without a last log id.
std::string snapshot_id_for(const std::optional<LogId>& last);

struct MemLogStore {
  std::optional<LogId> last_purged;
  std::optional<Vote> vote;
  std::map<std::uint64_t, LogEntry> entries;  // key == entry.log_id.index
};

struct MemStateMachine {
  std::optional<LogId> last_applied_log;
  StoredMembership last_membership;
  ClusterState state;
};

class RaftStore {
 public:
  // An empty store: no vote, no entries, nothing applied.
  static RaftStore create();

  // ---- log and vote ----
  // Copies of the stored entries inside `range`, ascending; gaps are skipped.
  std::vector<LogEntry> read_log_range(const LogRange& range) const;
  LogState log_state() const;
  // Replaces any earlier vote without comparing terms.
  void store_vote(const Vote& vote);
  std::optional<Vote> load_vote() const;
  // The committed position is not kept: recording it does nothing and
  // reading it answers none, so nothing is applied twice at start-up.
  void store_committed(const std::optional<LogId>&) {}
  std::optional<LogId> load_committed() const { return std::nullopt; }
  RaftStore log_reader() const { return *this; }
  // Inserts each entry under its own index, replacing one already there; no
  // order, gap or term check. Entries are durable when this returns.
  void append_log_entries(std::vector<LogEntry> entries);
  // Removes every entry at or above `from.index`.
  void truncate_log_from(const LogId& from);
  // Removes every entry at or below `through.index` and records `through` as
  // the last purged id (replacing any earlier one without comparison).
  void purge_log_through(const LogId& through);

  // ---- state machine ----
  std::pair<std::optional<LogId>, StoredMembership> load_applied_state() const;
  // One response per entry, in order; a failing command still advances the
  // applied position. Holds the record exclusively for the whole batch.
  std::vector<ClusterResponse> apply_entries(const std::vector<LogEntry>& entries);
  RaftStore snapshot_builder() const { return *this; }
  // The state as compact JSON with the record's applied position and
  // membership as meta. Nothing is retained.
  core::Result<Snapshot> make_snapshot() const;
  SnapshotData open_snapshot_buffer() const { return {}; }
  // Parses the whole buffer from byte 0 (whatever its position), then
  // replaces the record's three fields in one hold. A parse failure leaves
  // the record untouched.
  core::Status restore_snapshot(const SnapshotMeta& meta, SnapshotData data);
  // Snapshots are made on demand and never retained.
  std::optional<Snapshot> current_snapshot() const { return std::nullopt; }

  // A copy of the state machine record, for inspection.
  MemStateMachine state_machine_copy() const;

 private:
  struct LogRecord;
  struct StateRecord;
  RaftStore(std::shared_ptr<LogRecord> log, std::shared_ptr<StateRecord> sm)
      : log_(std::move(log)), sm_(std::move(sm)) {}
  std::shared_ptr<LogRecord> log_;
  std::shared_ptr<StateRecord> sm_;
};

inline RaftStore new_raft_store() { return RaftStore::create(); }

}  // namespace korvan::scheduler::raft
