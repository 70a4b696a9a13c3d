#include "scheduler/src/raft/store.hpp"

#include <mutex>
#include <shared_mutex>

#include "scheduler/src/raft/state_machine.hpp"

namespace korvan::scheduler::raft {

struct RaftStore::LogRecord {
  mutable std::shared_mutex lock;
  MemLogStore data;
};

struct RaftStore::StateRecord {
  mutable std::shared_mutex lock;
  MemStateMachine data;
};

std::string snapshot_id_for(const std::optional<LogId>& last) {
  if (!last) return "0-0";
  return "T" + std::to_string(last->leader_id.term) + "-N" + std::to_string(last->leader_id.node_id) + "-" +
         std::to_string(last->index);
}

RaftStore RaftStore::create() {
  return RaftStore(std::make_shared<LogRecord>(), std::make_shared<StateRecord>());
}

std::vector<LogEntry> RaftStore::read_log_range(const LogRange& range) const {
  std::shared_lock hold(log_->lock);
  const auto& entries = log_->data.entries;
  auto it = entries.begin();
  switch (range.start_kind) {
    case LogRange::Bound::Included: it = entries.lower_bound(range.start); break;
    case LogRange::Bound::Excluded: it = entries.upper_bound(range.start); break;
    case LogRange::Bound::Unbounded: break;
  }
  std::vector<LogEntry> out;
  for (; it != entries.end(); ++it) {
    if (range.end_kind == LogRange::Bound::Included && it->first > range.end) break;
    if (range.end_kind == LogRange::Bound::Excluded && it->first >= range.end) break;
    out.push_back(it->second);
  }
  return out;
}

LogState RaftStore::log_state() const {
  std::shared_lock hold(log_->lock);
  LogState out;
  out.last_purged_log_id = log_->data.last_purged;
  if (!log_->data.entries.empty()) out.last_log_id = log_->data.entries.rbegin()->second.log_id;
  return out;
}

void RaftStore::store_vote(const Vote& vote) {
  std::unique_lock hold(log_->lock);
  log_->data.vote = vote;
}

std::optional<Vote> RaftStore::load_vote() const {
  std::shared_lock hold(log_->lock);
  return log_->data.vote;
}

void RaftStore::append_log_entries(std::vector<LogEntry> entries) {
  std::unique_lock hold(log_->lock);
  for (auto& entry : entries) {
    auto index = entry.log_id.index;
    log_->data.entries.insert_or_assign(index, std::move(entry));
  }
}

void RaftStore::truncate_log_from(const LogId& from) {
  std::unique_lock hold(log_->lock);
  auto& entries = log_->data.entries;
  entries.erase(entries.lower_bound(from.index), entries.end());
}

void RaftStore::purge_log_through(const LogId& through) {
  std::unique_lock hold(log_->lock);
  auto& entries = log_->data.entries;
  entries.erase(entries.begin(), entries.upper_bound(through.index));
  log_->data.last_purged = through;
}

std::pair<std::optional<LogId>, StoredMembership> RaftStore::load_applied_state() const {
  std::shared_lock hold(sm_->lock);
  return {sm_->data.last_applied_log, sm_->data.last_membership};
}

std::vector<ClusterResponse> RaftStore::apply_entries(const std::vector<LogEntry>& entries) {
  std::unique_lock hold(sm_->lock);
  auto& sm = sm_->data;
  std::vector<ClusterResponse> responses;
  responses.reserve(entries.size());
  for (const auto& entry : entries) {
    // Before the payload: a failing command still moves the applied position.
    sm.last_applied_log = entry.log_id;
    if (const auto* command = std::get_if<ClusterCommand>(&entry.payload)) {
      responses.push_back(ClusterStateMachine::apply_command(sm.state, *command));
    } else {
      if (const auto* membership = std::get_if<Membership>(&entry.payload))
        sm.last_membership = StoredMembership{entry.log_id, *membership};
      responses.push_back(ClusterResponse::ok());
    }
  }
  return responses;
}

core::Result<Snapshot> RaftStore::make_snapshot() const {
  std::shared_lock hold(sm_->lock);
  const auto& sm = sm_->data;
  Snapshot snap;
  // Body and meta under one hold, so both describe the same state.
  snap.data.bytes = encode_cluster_state(sm.state);
  snap.meta.last_log_id = sm.last_applied_log;
  snap.meta.last_membership = sm.last_membership;
  snap.meta.snapshot_id = snapshot_id_for(sm.last_applied_log);
  return snap;
}

core::Status RaftStore::restore_snapshot(const SnapshotMeta& meta, SnapshotData data) {
  // Parsed before the lock is taken, so a snapshot being made meanwhile is
  // not held up by the parse.
  auto parsed = decode_cluster_state(data.bytes);
  if (!parsed) return std::move(parsed).error().with_context("Failed to read snapshot");
  std::unique_lock hold(sm_->lock);
  sm_->data.last_applied_log = meta.last_log_id;
  sm_->data.last_membership = meta.last_membership;
  sm_->data.state = std::move(*parsed);
  return {};
}

MemStateMachine RaftStore::state_machine_copy() const {
  std::shared_lock hold(sm_->lock);
  return sm_->data;
}

}  // namespace korvan::scheduler::raft
