#include "scheduler/src/raft/coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <random>

// libraft's header declares C functions without a linkage block of its own.
extern "C" {
#include <raft.h>
}

#include "core/src/async_semaphore.hpp"
#include "observability/src/log.hpp"
#include "scheduler/src/error.hpp"
#include "scheduler/src/raft/engine_codec.hpp"
#include "scheduler/src/raft/network.hpp"
#include "scheduler/src/raft/store.hpp"

namespace korvan::scheduler::raft {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvan_scheduler::raft";
constexpr const char* kClusterName = "korvan";

// libraft's barrier entries carry eight zero bytes.
constexpr std::size_t kBarrierSize = 8;

std::string buffer_text(const raft_buffer& buf) {
  return std::string(static_cast<const char*>(buf.base), buf.len);
}

// Copies `text` into a buffer allocated the way libraft frees it.
raft_buffer engine_buffer(std::string_view text) {
  raft_buffer buf{};
  buf.len = text.size();
  buf.base = raft_malloc(text.empty() ? 1 : text.size());
  KORVAN_CHECK(buf.base != nullptr);
  if (!text.empty()) std::memcpy(buf.base, text.data(), text.size());
  return buf;
}

std::string engine_error_text(struct raft* r, int rv) {
  const char* msg = raft_errmsg(r);
  if (msg != nullptr && *msg != '\0') return msg;
  return raft_strerror(rv);
}

void log_created(std::uint64_t node_id) {
  KORVAN_INFO(kTarget, "Created Raft coordinator", {{"node_id", node_id}});
}
void log_bootstrapped(std::uint64_t node_id) {
  KORVAN_INFO(kTarget, "Bootstrapped single-node cluster", {{"node_id", node_id}});
}
void log_call_failed(std::string_view call, const std::string& target, const core::Error& err) {
  KORVAN_DEBUG(kTarget, "Raft RPC failed", {{"call", call}, {"target", target}, {"error", err.flat()}});
}

}  // namespace

// A call from a peer handed to the engine, waiting for the engine's reply.
struct PendingReply {
  enum class Call { Vote, Append, Snapshot };
  Call call = Call::Vote;
  std::uint64_t request_term = 0;
  std::uint64_t prev_index = 0;
  std::uint64_t n_entries = 0;
  core::AsyncEvent done;
  std::optional<std::string> answer;  // none: the engine closed first
};

// The engine with its adapters. Everything here is touched only on `strand`:
// libraft is single-threaded and calls back synchronously, so the strand is
// also the lock that serialises every storage call the engine makes.
struct RaftCoordinator::Impl : std::enable_shared_from_this<RaftCoordinator::Impl> {
  Impl(RaftConfig cfg, core::Executor ex)
      : config(std::move(cfg)),
        strand(asio::make_strand(ex)),
        store(new_raft_store()),
        network(config.rpc_timeout_ms),
        tick_timer(strand),
        rng(std::random_device{}()),
        epoch(std::chrono::steady_clock::now()) {}

  RaftConfig config;
  asio::strand<core::Executor> strand;
  RaftStore store;
  HttpRaftNetworkFactory network;
  asio::steady_timer tick_timer;
  std::mt19937 rng;
  std::chrono::steady_clock::time_point epoch;

  struct raft engine {};
  struct raft_io io {};
  struct raft_fsm fsm {};
  bool engine_initialised = false;
  bool closing = false;

  unsigned tick_ms = 0;
  raft_io_tick_cb tick_cb = nullptr;
  raft_io_recv_cb recv_cb = nullptr;
  // The index the next appended entry takes (libraft appends at the end and
  // does not say where that is).
  std::uint64_t next_index = 1;
  // Meta of a snapshot being installed: libraft hands its index, term and
  // configuration to snapshot_put and the body alone to restore.
  std::optional<SnapshotMeta> pending_install;
  // Responses of proposals awaited by their proposer, by log index.
  std::map<std::uint64_t, std::optional<ClusterResponse>> awaited;

  // Calls from peers waiting for the engine's reply, by sender.
  std::map<std::uint64_t, std::shared_ptr<PendingReply>> replies;

  // Keeps this alive from raft_init until libraft reports it has closed.
  std::shared_ptr<Impl> self;

  static Impl& of(struct raft_io* io) { return *static_cast<Impl*>(io->impl); }
  static Impl& of(struct raft_fsm* fsm) { return *static_cast<Impl*>(fsm->data); }

  // ---- helpers ----

  std::uint64_t leader_for_term(std::uint64_t term) {
    if (term == engine.current_term) {
      raft_id id = 0;
      const char* address = nullptr;
      raft_leader(&engine, &id, &address);
      if (id != 0) return id;
    }
    return 0;
  }

  // The log id of the stored entry at `index`, or one built from `term`.
  std::optional<LogId> log_id_at(std::uint64_t index, std::uint64_t term) {
    if (index == 0) return std::nullopt;
    auto found = store.read_log_range(LogRange::single(index));
    if (!found.empty()) return found.front().log_id;
    return LogId{{term, leader_for_term(term)}, index};
  }

  // Applies to the store every committed entry up to `upto` that libraft
  // applied without telling the state machine (barriers and configuration
  // changes), or that it is applying now (a command at `upto`). Returns the
  // response of the entry at `upto` when it was applied here.
  std::optional<ClusterResponse> catch_up(std::uint64_t upto) {
    auto applied = store.load_applied_state().first;
    std::uint64_t from = applied ? applied->index + 1 : 1;
    if (upto < from) return std::nullopt;
    auto entries = store.read_log_range(LogRange{LogRange::Bound::Included, from, LogRange::Bound::Included, upto});
    if (entries.empty()) return std::nullopt;
    auto responses = store.apply_entries(entries);
    if (entries.back().log_id.index != upto) return std::nullopt;
    return responses.back();
  }

  void after_engine_step() {
    if (!engine_initialised || closing) return;
    catch_up(raft_last_applied(&engine));
    record_established_leadership();
  }

  // The stored vote says whether the voted-for node's leadership is
  // established; libraft keeps only the term and the node voted for (and a
  // lone voter takes the lead without voting at all). Once this node leads
  // its term, the vote records that.
  void record_established_leadership() {
    if (raft_state(&engine) != RAFT_LEADER) return;
    Vote led{{engine.current_term, config.node_id}, true};
    if (store.load_vote() != led) store.store_vote(led);
  }

  void arm_tick() {
    tick_timer.expires_after(std::chrono::milliseconds(tick_ms));
    tick_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closing || self->tick_cb == nullptr) return;
      self->tick_cb(&self->io);
      self->after_engine_step();
      if (!self->closing) self->arm_tick();
    });
  }

  template <class F>
  void post(F f) {
    asio::post(strand, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // ---- conversions ----

  // An entry handed over by libraft, as the store keeps it. Fails on a
  // command that is not a cluster command or a malformed configuration.
  core::Result<LogEntry> to_log_entry(const raft_entry& e, std::uint64_t index) {
    LogEntry out{LogId{{e.term, leader_for_term(e.term)}, index}, BlankPayload{}};
    switch (e.type) {
      case RAFT_COMMAND: {
        auto cmd = KORVAN_TRY(decode_cluster_command(buffer_text(e.buf)));
        out.payload = std::move(cmd);
        break;
      }
      case RAFT_CHANGE: {
        auto membership = decode_engine_configuration(buffer_text(e.buf));
        if (!membership) return core::Error::make("malformed configuration entry");
        out.payload = std::move(*membership);
        break;
      }
      default: break;
    }
    return out;
  }

  static std::string engine_payload(const LogEntry& entry, unsigned short& type) {
    if (const auto* cmd = std::get_if<ClusterCommand>(&entry.payload)) {
      type = RAFT_COMMAND;
      return encode_cluster_command(*cmd);
    }
    if (const auto* m = std::get_if<Membership>(&entry.payload)) {
      type = RAFT_CHANGE;
      return encode_engine_configuration(*m);
    }
    type = RAFT_BARRIER;
    return std::string(kBarrierSize, '\0');
  }

  // Entries for libraft: one array and one batch holding every buffer, the
  // layout libraft releases for loaded and received entries.
  static raft_entry* engine_entries(const std::vector<LogEntry>& entries) {
    if (entries.empty()) return nullptr;
    std::vector<std::string> payloads;
    std::vector<unsigned short> types(entries.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      payloads.push_back(engine_payload(entries[i], types[i]));
      total += (payloads.back().size() + 7) / 8 * 8;
    }
    auto* array = static_cast<raft_entry*>(raft_calloc(entries.size(), sizeof(raft_entry)));
    auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 8 : total));
    KORVAN_CHECK(array != nullptr && batch != nullptr);
    std::size_t at = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      array[i].term = entries[i].log_id.leader_id.term;
      array[i].type = types[i];
      array[i].buf.base = batch + at;
      array[i].buf.len = payloads[i].size();
      array[i].batch = batch;
      std::memcpy(batch + at, payloads[i].data(), payloads[i].size());
      at += (payloads[i].size() + 7) / 8 * 8;
    }
    return array;
  }

  static Membership membership_of(const raft_configuration& conf) {
    raft_buffer buf{};
    KORVAN_CHECK(raft_configuration_encode(&conf, &buf) == 0);
    auto decoded = decode_engine_configuration(buffer_text(buf));
    raft_free(buf.base);
    KORVAN_CHECK(decoded.has_value());
    return *decoded;
  }

  static int configuration_of(const Membership& m, raft_configuration& conf) {
    raft_configuration_init(&conf);
    std::set<std::uint64_t> voters;
    for (const auto& set : m.configs) voters.insert(set.begin(), set.end());
    for (const auto& [id, node] : m.nodes) {
      int rv = raft_configuration_add(&conf, id, node.addr.c_str(), voters.contains(id) ? RAFT_VOTER : RAFT_STANDBY);
      if (rv != 0) {
        raft_configuration_close(&conf);
        return rv;
      }
    }
    return 0;
  }

  // ---- raft_io ----

  static int io_init(struct raft_io*, raft_id, const char*) { return 0; }

  static void io_close(struct raft_io* io, raft_io_close_cb cb) {
    auto& self = of(io);
    self.closing = true;
    self.tick_timer.cancel();
    self.tick_cb = nullptr;
    self.recv_cb = nullptr;
    for (auto& [id, reply] : self.replies) reply->done.set();
    self.replies.clear();
    if (cb != nullptr) self.post([io, cb](Impl&) { cb(io); });
  }

  static int io_load(struct raft_io* io, raft_term* term, raft_id* voted_for, struct raft_snapshot** snapshot,
                     raft_index* start_index, struct raft_entry* entries[], size_t* n_entries) {
    auto& self = of(io);
    auto vote = self.store.load_vote();
    *term = vote ? vote->leader_id.term : 0;
    *voted_for = vote ? vote->leader_id.node_id : 0;
    *snapshot = nullptr;  // snapshots are never retained
    auto state = self.store.log_state();
    auto stored = self.store.log_reader().read_log_range(LogRange::from(0));
    if (!stored.empty()) *start_index = stored.front().log_id.index;
    else *start_index = state.last_purged_log_id ? state.last_purged_log_id->index + 1 : 1;
    *entries = engine_entries(stored);
    *n_entries = stored.size();
    self.next_index = *start_index + stored.size();
    return 0;
  }

  static int io_start(struct raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
    auto& self = of(io);
    self.tick_ms = msecs;
    self.tick_cb = tick;
    self.recv_cb = recv;
    self.arm_tick();
    return 0;
  }

  static int io_bootstrap(struct raft_io* io, const struct raft_configuration* conf) {
    auto& self = of(io);
    auto state = self.store.log_state();
    if (self.store.load_vote() || state.last_log_id || state.last_purged_log_id) {
      std::snprintf(io->errmsg, RAFT_ERRMSG_BUF_SIZE, "store is not empty");
      return RAFT_CANTBOOTSTRAP;
    }
    self.store.append_log_entries({LogEntry{LogId{{1, 0}, 1}, membership_of(*conf)}});
    self.store.store_vote(Vote{{1, 0}, false});
    self.next_index = 2;
    return 0;
  }

  static int io_recover(struct raft_io* io, const struct raft_configuration*) {
    std::snprintf(io->errmsg, RAFT_ERRMSG_BUF_SIZE, "recovery is not supported");
    return RAFT_INVALID;
  }

  static int io_set_term(struct raft_io* io, raft_term term) {
    of(io).store.store_vote(Vote{{term, 0}, false});
    return 0;
  }

  static int io_set_vote(struct raft_io* io, raft_id server_id) {
    auto& self = of(io);
    auto vote = self.store.load_vote();
    self.store.store_vote(Vote{{vote ? vote->leader_id.term : 0, server_id}, false});
    return 0;
  }

  static int io_append(struct raft_io* io, struct raft_io_append* req, const struct raft_entry entries[], unsigned n,
                       raft_io_append_cb cb) {
    auto& self = of(io);
    std::vector<LogEntry> converted;
    converted.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      auto entry = self.to_log_entry(entries[i], self.next_index + i);
      if (!entry) {
        std::snprintf(io->errmsg, RAFT_ERRMSG_BUF_SIZE, "%s", entry.error().flat().c_str());
        return RAFT_MALFORMED;
      }
      converted.push_back(std::move(*entry));
    }
    self.store.append_log_entries(std::move(converted));
    self.next_index += n;
    // The store is memory-only: durable now. The notice follows on the strand,
    // never from inside the engine's own call.
    self.post([req, cb](Impl& s) {
      cb(req, 0);
      s.after_engine_step();
    });
    return 0;
  }

  static int io_truncate(struct raft_io* io, raft_index index) {
    auto& self = of(io);
    self.store.truncate_log_from(LogId{{0, 0}, index});
    self.next_index = index;
    return 0;
  }

  static int io_snapshot_put(struct raft_io* io, unsigned trailing, struct raft_io_snapshot_put* req,
                             const struct raft_snapshot* snapshot, raft_io_snapshot_put_cb cb) {
    auto& self = of(io);
    if (trailing == 0) {
      // An installed snapshot replaces the whole log.
      LogId through{{snapshot->term, self.leader_for_term(snapshot->term)}, snapshot->index};
      self.store.purge_log_through(through);
      self.store.truncate_log_from(LogId{{0, 0}, snapshot->index + 1});
      self.next_index = snapshot->index + 1;
      SnapshotMeta meta;
      meta.last_log_id = through;
      meta.last_membership =
          StoredMembership{self.log_id_at(snapshot->configuration_index, snapshot->term),
                           membership_of(snapshot->configuration)};
      meta.snapshot_id = snapshot_id_for(meta.last_log_id);
      self.pending_install = std::move(meta);
    } else if (snapshot->index > trailing) {
      // The snapshot is not kept: the log is trimmed to `trailing` entries
      // behind it and the snapshot is made again when a peer needs one.
      std::uint64_t through_index = snapshot->index - trailing - 1;
      if (through_index > 0) {
        auto through = self.log_id_at(through_index, snapshot->term);
        self.store.purge_log_through(*through);
      }
    }
    self.post([req, cb](Impl&) { cb(req, 0); });
    return 0;
  }

  static int io_snapshot_get(struct raft_io* io, struct raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
    auto& self = of(io);
    auto made = self.store.snapshot_builder().make_snapshot();
    if (!made) {
      std::snprintf(io->errmsg, RAFT_ERRMSG_BUF_SIZE, "%s", made.error().flat().c_str());
      return RAFT_IOERR;
    }
    auto* snap = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
    KORVAN_CHECK(snap != nullptr);
    if (made->meta.last_log_id) {
      snap->index = made->meta.last_log_id->index;
      snap->term = made->meta.last_log_id->leader_id.term;
    }
    int rv = configuration_of(made->meta.last_membership.membership, snap->configuration);
    if (rv != 0) {
      raft_free(snap);
      return rv;
    }
    snap->configuration_index = made->meta.last_membership.log_id ? made->meta.last_membership.log_id->index : 0;
    snap->bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    KORVAN_CHECK(snap->bufs != nullptr);
    snap->bufs[0] = engine_buffer(made->data.bytes);
    snap->n_bufs = 1;
    self.post([req, cb, snap](Impl&) { cb(req, snap, 0); });
    return 0;
  }

  static raft_time io_time(struct raft_io* io) {
    auto elapsed = std::chrono::steady_clock::now() - of(io).epoch;
    return static_cast<raft_time>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  static int io_random(struct raft_io* io, int min, int max) {
    if (max <= min) return min;
    return std::uniform_int_distribution<int>(min, max)(of(io).rng);
  }

  static int io_send(struct raft_io* io, struct raft_io_send* req, const struct raft_message* message,
                     raft_io_send_cb cb);

  // ---- raft_fsm ----

  static int fsm_apply(struct raft_fsm* fsm, const struct raft_buffer*, void** result) {
    auto& self = of(fsm);
    *result = nullptr;
    // libraft applies the entry right after the last applied one; the store
    // already holds it (decoded) and catches up on the barriers and
    // configuration entries before it.
    std::uint64_t index = raft_last_applied(&self.engine) + 1;
    auto response = self.catch_up(index);
    if (auto it = self.awaited.find(index); it != self.awaited.end()) it->second = response;
    return 0;
  }

  static int fsm_snapshot(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
    auto& self = of(fsm);
    auto made = self.store.snapshot_builder().make_snapshot();
    if (!made) return RAFT_IOERR;
    *bufs = static_cast<raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    if (*bufs == nullptr) return RAFT_NOMEM;
    (*bufs)[0] = engine_buffer(made->data.bytes);
    *n_bufs = 1;
    return 0;
  }

  static int fsm_restore(struct raft_fsm* fsm, struct raft_buffer* buf) {
    auto& self = of(fsm);
    SnapshotMeta meta = self.pending_install.value_or(SnapshotMeta{});
    self.pending_install.reset();
    auto st = self.store.restore_snapshot(meta, SnapshotData{buffer_text(*buf), 0});
    if (!st) return RAFT_MALFORMED;
    raft_free(buf->base);
    return 0;
  }

  void wire_adapters() {
    io.version = 1;
    io.impl = this;
    io.init = io_init;
    io.close = io_close;
    io.load = io_load;
    io.start = io_start;
    io.bootstrap = io_bootstrap;
    io.recover = io_recover;
    io.set_term = io_set_term;
    io.set_vote = io_set_vote;
    io.send = io_send;
    io.append = io_append;
    io.truncate = io_truncate;
    io.snapshot_put = io_snapshot_put;
    io.snapshot_get = io_snapshot_get;
    io.time = io_time;
    io.random = io_random;
    fsm.version = 1;
    fsm.data = this;
    fsm.apply = fsm_apply;
    fsm.snapshot = fsm_snapshot;
    fsm.restore = fsm_restore;
  }

  // ---- calls from peers (test peers only) ----

  Vote own_vote(std::uint64_t term) const { return Vote{{term, engine.voted_for}, false}; }

  // libraft's reply to a handed-in call, in the call's answer form.
  std::string answer_for(const PendingReply& pending, const raft_message& reply) {
    if (reply.type == RAFT_IO_REQUEST_VOTE_RESULT) {
      const auto& r = reply.request_vote_result;
      auto last = store.log_state().last_log_id;
      return encode_vote_response(VoteResponse{own_vote(r.term), r.vote_granted, last});
    }
    const auto& r = reply.append_entries_result;
    if (pending.call == PendingReply::Call::Snapshot)
      return encode_snapshot_response(SnapshotResponse{own_vote(r.term)});
    AppendEntriesResponse out;
    if (r.term > pending.request_term) {
      out.kind = AppendEntriesResponse::Kind::HigherVote;
      out.higher_vote = own_vote(r.term);
    } else if (r.rejected != 0) {
      out.kind = AppendEntriesResponse::Kind::Conflict;
    } else if (r.last_log_index < pending.prev_index + pending.n_entries) {
      out.kind = AppendEntriesResponse::Kind::PartialSuccess;
      out.matched = log_id_at(r.last_log_index, r.term);
    }
    return encode_append_entries_response(out);
  }

  const char* address_of(std::uint64_t id) const {
    for (unsigned i = 0; i < engine.configuration.n; ++i)
      if (engine.configuration.servers[i].id == id) return engine.configuration.servers[i].address;
    return "";
  }

  // ---- outgoing calls ----

  // The answer of a peer turned into the message libraft expects back.
  void deliver_result(raft_message& msg) {
    if (closing || recv_cb == nullptr) return;
    recv_cb(&io, &msg);
    after_engine_step();
  }

  static core::Task<void> call_vote(std::shared_ptr<Impl> self, HttpRaftNetwork peer, std::uint64_t peer_id,
                                    VoteRequest req) {
    auto answer = co_await peer.send_vote(std::move(req));
    if (!answer) {
      log_call_failed("vote", peer.address(), answer.error());
      co_return;
    }
    raft_message msg{};
    msg.type = RAFT_IO_REQUEST_VOTE_RESULT;
    msg.server_id = peer_id;
    msg.server_address = peer.address().c_str();
    msg.request_vote_result.term = answer->vote.leader_id.term;
    msg.request_vote_result.vote_granted = answer->vote_granted;
    msg.request_vote_result.pre_vote = raft_tribool_false;
    self->deliver_result(msg);
  }

  static core::Task<void> call_append(std::shared_ptr<Impl> self, HttpRaftNetwork peer, std::uint64_t peer_id,
                                      std::uint64_t term, std::uint64_t prev_index, std::uint64_t n_entries,
                                      AppendEntriesRequest req) {
    auto answer = co_await peer.send_append_entries(std::move(req));
    if (!answer) {
      log_call_failed("append_entries", peer.address(), answer.error());
      co_return;
    }
    raft_message msg{};
    msg.type = RAFT_IO_APPEND_ENTRIES_RESULT;
    msg.server_id = peer_id;
    msg.server_address = peer.address().c_str();
    auto& r = msg.append_entries_result;
    r.term = term;
    switch (answer->kind) {
      case AppendEntriesResponse::Kind::Success: r.last_log_index = prev_index + n_entries; break;
      case AppendEntriesResponse::Kind::PartialSuccess:
        r.last_log_index = answer->matched ? answer->matched->index : 0;
        break;
      case AppendEntriesResponse::Kind::Conflict:
        r.rejected = prev_index;
        r.last_log_index = prev_index > 0 ? prev_index - 1 : 0;
        break;
      case AppendEntriesResponse::Kind::HigherVote:
        r.term = answer->higher_vote.leader_id.term;
        r.rejected = prev_index;
        r.last_log_index = prev_index > 0 ? prev_index - 1 : 0;
        break;
    }
    self->deliver_result(msg);
  }

  static core::Task<void> call_snapshot(std::shared_ptr<Impl> self, HttpRaftNetwork peer, std::uint64_t peer_id,
                                        std::uint64_t term, std::uint64_t last_index, Vote vote, Snapshot snapshot) {
    auto answer = co_await peer.send_full_snapshot(vote, snapshot);
    if (!answer) {
      log_call_failed("full_snapshot", peer.address(), answer.error());
      co_return;
    }
    raft_message msg{};
    msg.type = RAFT_IO_APPEND_ENTRIES_RESULT;
    msg.server_id = peer_id;
    msg.server_address = peer.address().c_str();
    msg.append_entries_result.term = std::max<std::uint64_t>(term, answer->vote.leader_id.term);
    msg.append_entries_result.last_log_index = last_index;
    self->deliver_result(msg);
  }
};

int RaftCoordinator::Impl::io_send(struct raft_io* io, struct raft_io_send* req, const struct raft_message* message,
                                   raft_io_send_cb cb) {
  auto& self = of(io);
  const auto peer_id = message->server_id;
  HttpRaftNetwork peer = self.network.client_for(peer_id, NodeRecord{message->server_address ? message->server_address : ""});
  const auto me = self.config.node_id;
  // Everything the call needs is copied out of the message now: libraft may
  // release it as soon as the send notice below has run.
  switch (message->type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& rv = message->request_vote;
      VoteRequest req_body{Vote{{rv.term, rv.candidate_id}, false},
                           rv.last_log_index ? self.log_id_at(rv.last_log_index, rv.last_log_term) : std::nullopt};
      core::spawn(self.strand, call_vote(self.shared_from_this(), std::move(peer), peer_id, std::move(req_body)),
                  "raft vote call");
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& ae = message->append_entries;
      AppendEntriesRequest body;
      body.vote = Vote{{ae.term, me}, true};
      body.prev_log_id = self.log_id_at(ae.prev_log_index, ae.prev_log_term);
      for (unsigned i = 0; i < ae.n_entries; ++i) {
        auto entry = self.to_log_entry(ae.entries[i], ae.prev_log_index + 1 + i);
        if (!entry) {
          std::snprintf(io->errmsg, RAFT_ERRMSG_BUF_SIZE, "%s", entry.error().flat().c_str());
          return RAFT_MALFORMED;
        }
        body.entries.push_back(std::move(*entry));
      }
      body.leader_commit = ae.leader_commit ? self.log_id_at(ae.leader_commit, ae.term) : std::nullopt;
      core::spawn(self.strand,
                  call_append(self.shared_from_this(), std::move(peer), peer_id, ae.term, ae.prev_log_index,
                              ae.n_entries, std::move(body)),
                  "raft append call");
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      // Only the body travels: the wire form has no place for the
      // snapshot's index, term or configuration.
      const auto& is = message->install_snapshot;
      Snapshot snap;
      snap.data.bytes = buffer_text(is.data);
      snap.meta.last_log_id = LogId{{is.last_term, self.leader_for_term(is.last_term)}, is.last_index};
      core::spawn(self.strand,
                  call_snapshot(self.shared_from_this(), std::move(peer), peer_id, is.term, is.last_index,
                                Vote{{is.term, me}, true}, std::move(snap)),
                  "raft snapshot call");
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      // Replies to calls made to this node. Nothing in the program serves
      // the Raft routes; only a test peer hands calls in and waits here.
      if (auto it = self.replies.find(peer_id); it != self.replies.end()) {
        it->second->answer = self.answer_for(*it->second, *message);
        it->second->done.set();
        self.replies.erase(it);
      }
      break;
    }
    default:
      // Leadership transfer is not used.
      break;
  }
  self.post([req, cb](Impl&) { cb(req, 0); });
  return 0;
}

// ---------------------------------------------------------------------------

RaftCoordinator::RaftCoordinator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RaftCoordinator::~RaftCoordinator() {
  if (!impl_) return;
  // libraft closes asynchronously; the engine's memory lives on (through
  // `self`) until its close callback has run on the strand.
  asio::post(impl_->strand, [impl = impl_] {
    if (!impl->engine_initialised || impl->closing) return;
    impl->closing = true;
    raft_close(&impl->engine, [](struct raft* r) {
      auto* closed = static_cast<Impl*>(r->data);
      // Released in a later turn: libraft is still on the stack here.
      asio::post(closed->strand, [keep = std::move(closed->self)] {});
    });
  });
}

const RaftConfig& RaftCoordinator::config() const { return impl_->config; }

core::Status check_raft_config(const RaftConfig& config) {
  if (config.election_timeout_min_ms >= config.election_timeout_max_ms)
    return scheduler_error::invalid_config("Invalid Raft config: election timeout min " +
                                           std::to_string(config.election_timeout_min_ms) +
                                           " must be less than election timeout max " +
                                           std::to_string(config.election_timeout_max_ms));
  if (config.heartbeat_interval_ms >= config.election_timeout_min_ms)
    return scheduler_error::invalid_config("Invalid Raft config: heartbeat interval " +
                                           std::to_string(config.heartbeat_interval_ms) +
                                           " must be less than election timeout min " +
                                           std::to_string(config.election_timeout_min_ms));
  if (config.heartbeat_interval_ms == 0)
    return scheduler_error::invalid_config("Invalid Raft config: heartbeat interval must be greater than 0");
  if (config.election_timeout_max_ms > UINT_MAX)
    return scheduler_error::invalid_config("Invalid Raft config: election timeout max " +
                                           std::to_string(config.election_timeout_max_ms) + " is too large");
  if (config.node_id == 0)
    return scheduler_error::invalid_config("Invalid Raft config: node id must be greater than 0");
  return {};
}

namespace {

// Runs on the strand: raft_init with our adapters and the timing settings.
core::Task<core::Status> init_engine(std::shared_ptr<RaftCoordinator::Impl> impl) {
  impl->wire_adapters();
  impl->engine.data = impl.get();
  int rv = raft_init(&impl->engine, &impl->io, &impl->fsm, impl->config.node_id, impl->config.address.c_str());
  if (rv != 0) co_return scheduler_error::raft(engine_error_text(&impl->engine, rv));
  impl->engine.data = impl.get();
  impl->engine_initialised = true;
  impl->self = impl;
  // libraft draws each election timeout between the setting and twice it.
  raft_set_election_timeout(&impl->engine, static_cast<unsigned>(impl->config.election_timeout_min_ms));
  raft_set_heartbeat_timeout(&impl->engine, static_cast<unsigned>(impl->config.heartbeat_interval_ms));
  raft_set_pre_vote(&impl->engine, false);
  co_return core::ok();
}

core::Task<core::Status> bootstrap_members(std::shared_ptr<RaftCoordinator::Impl> impl,
                                           std::map<std::uint64_t, std::string> members) {
  if (impl->closing) co_return scheduler_error::raft("Bootstrap failed: engine is closing");
  raft_configuration conf;
  raft_configuration_init(&conf);
  int rv = 0;
  for (const auto& [id, address] : members) {
    rv = raft_configuration_add(&conf, id, address.c_str(), RAFT_VOTER);
    if (rv != 0) break;
  }
  if (rv == 0) rv = raft_bootstrap(&impl->engine, &conf);
  raft_configuration_close(&conf);
  if (rv != 0) co_return scheduler_error::raft("Bootstrap failed: " + engine_error_text(&impl->engine, rv));
  rv = raft_start(&impl->engine);
  if (rv != 0) co_return scheduler_error::raft("Bootstrap failed: " + engine_error_text(&impl->engine, rv));
  impl->after_engine_step();
  co_return core::ok();
}

core::Task<core::Status> bootstrap_engine(std::shared_ptr<RaftCoordinator::Impl> impl) {
  std::map<std::uint64_t, std::string> members{{impl->config.node_id, impl->config.address}};
  co_return co_await bootstrap_members(impl, std::move(members));
}

}  // namespace

core::Task<core::Result<std::unique_ptr<RaftCoordinator>>> RaftCoordinator::create(RaftConfig config) {
  if (auto st = check_raft_config(config); !st) co_return std::move(st).error();
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(std::move(config), ex);
  auto st = co_await asio::co_spawn(impl->strand, init_engine(impl), asio::use_awaitable);
  if (!st) co_return std::move(st).error();
  log_created(impl->config.node_id);
  co_return std::unique_ptr<RaftCoordinator>(new RaftCoordinator(std::move(impl)));
}

core::Task<core::Status> RaftCoordinator::bootstrap() {
  auto st = co_await asio::co_spawn(impl_->strand, bootstrap_engine(impl_), asio::use_awaitable);
  if (!st) co_return st;
  log_bootstrapped(impl_->config.node_id);
  co_return core::ok();
}

// ---- test and peer support ----------------------------------------------------

namespace {

core::Task<EngineView> view_on_strand(std::shared_ptr<RaftCoordinator::Impl> impl) {
  EngineView view;
  view.state = raft_state(&impl->engine);
  raft_id leader = 0;
  const char* address = nullptr;
  raft_leader(&impl->engine, &leader, &address);
  view.leader_id = leader;
  view.current_term = impl->engine.current_term;
  view.last_applied = raft_last_applied(&impl->engine);
  view.last_index = raft_last_index(&impl->engine);
  co_return view;
}

struct ApplyRequest {
  struct raft_apply req {};
  std::shared_ptr<RaftCoordinator::Impl> impl;
  core::AsyncEvent done;
  int status = 0;
  std::uint64_t index = 0;
  std::optional<std::string> start_error;
};

core::Task<std::shared_ptr<ApplyRequest>> start_apply(std::shared_ptr<RaftCoordinator::Impl> impl,
                                                                    ClusterCommand command) {
  auto request = std::make_shared<ApplyRequest>();
  request->impl = impl;
  request->req.data = new std::shared_ptr<ApplyRequest>(request);
  raft_buffer buf = engine_buffer(encode_cluster_command(command));
  std::uint64_t index = raft_last_index(&impl->engine) + 1;
  impl->awaited[index];
  request->index = index;
  int rv = raft_apply(&impl->engine, &request->req, &buf, 1, [](struct raft_apply* req, int status, void*) {
    auto* holder = static_cast<std::shared_ptr<ApplyRequest>*>(req->data);
    (*holder)->status = status;
    (*holder)->done.set();
    delete holder;
  });
  if (rv != 0) {
    impl->awaited.erase(index);
    raft_free(buf.base);
    delete static_cast<std::shared_ptr<ApplyRequest>*>(request->req.data);
    request->start_error = engine_error_text(&impl->engine, rv);
  }
  co_return request;
}

core::Task<std::optional<ClusterResponse>> take_response(std::shared_ptr<RaftCoordinator::Impl> impl,
                                                         std::uint64_t index) {
  std::optional<ClusterResponse> out;
  if (auto it = impl->awaited.find(index); it != impl->awaited.end()) {
    out = it->second;
    impl->awaited.erase(it);
  }
  co_return out;
}

struct HandIn {
  std::shared_ptr<PendingReply> pending;
  std::string error;
};

// Runs on the strand: a peer's call as the message libraft expects, handed
// to the engine, with a slot for the reply it sends back to the caller.
core::Task<HandIn> hand_in(std::shared_ptr<RaftCoordinator::Impl> impl, std::string path, std::string body) {
  HandIn out;
  if (impl->closing || impl->recv_cb == nullptr) {
    out.error = "engine is not running";
    co_return out;
  }
  auto pending = std::make_shared<PendingReply>();
  raft_message msg{};
  std::uint64_t sender = 0;
  if (path == "/raft/vote") {
    auto req = decode_vote_request(body);
    if (!req) {
      out.error = req.error().flat();
      co_return out;
    }
    pending->call = PendingReply::Call::Vote;
    sender = req->vote.leader_id.node_id;
    msg.type = RAFT_IO_REQUEST_VOTE;
    msg.request_vote.term = req->vote.leader_id.term;
    msg.request_vote.candidate_id = sender;
    msg.request_vote.last_log_index = req->last_log_id ? req->last_log_id->index : 0;
    msg.request_vote.last_log_term = req->last_log_id ? req->last_log_id->leader_id.term : 0;
  } else if (path == "/raft/append-entries") {
    auto req = decode_append_entries_request(body);
    if (!req) {
      out.error = req.error().flat();
      co_return out;
    }
    pending->call = PendingReply::Call::Append;
    sender = req->vote.leader_id.node_id;
    pending->request_term = req->vote.leader_id.term;
    pending->prev_index = req->prev_log_id ? req->prev_log_id->index : 0;
    pending->n_entries = req->entries.size();
    msg.type = RAFT_IO_APPEND_ENTRIES;
    auto& ae = msg.append_entries;
    ae.term = req->vote.leader_id.term;
    ae.prev_log_index = pending->prev_index;
    ae.prev_log_term = req->prev_log_id ? req->prev_log_id->leader_id.term : 0;
    ae.leader_commit = req->leader_commit ? req->leader_commit->index : 0;
    // libraft takes over the array and its batch.
    ae.entries = RaftCoordinator::Impl::engine_entries(req->entries);
    ae.n_entries = static_cast<unsigned>(req->entries.size());
  } else {
    // The full-snapshot body carries no index, term or configuration, which
    // libraft needs to install a snapshot.
    out.error = "a snapshot without its last log id and membership cannot be installed";
    co_return out;
  }
  msg.server_id = sender;
  msg.server_address = impl->address_of(sender);
  if (auto it = impl->replies.find(sender); it != impl->replies.end()) it->second->done.set();
  impl->replies[sender] = pending;
  impl->recv_cb(&impl->io, &msg);
  impl->after_engine_step();
  out.pending = std::move(pending);
  co_return out;
}

}  // namespace

core::Task<core::Result<std::string>> RaftCoordinator::handle_call_for_test(std::string path, std::string body) {
  auto impl = impl_;
  auto handed = co_await asio::co_spawn(impl->strand, hand_in(impl, std::move(path), std::move(body)),
                                        asio::use_awaitable);
  if (!handed.pending) co_return core::Error::make(handed.error);
  // Not every call is answered (a stale leader's, or one the engine drops
  // while closing): give up after the request time limit.
  auto timer = std::make_shared<asio::steady_timer>(impl->strand);
  timer->expires_after(std::chrono::milliseconds(impl->config.rpc_timeout_ms));
  timer->async_wait([pending = std::weak_ptr<PendingReply>(handed.pending)](boost::system::error_code) {
    if (auto p = pending.lock()) p->done.set();
  });
  co_await handed.pending->done.wait();
  timer->cancel();
  if (!handed.pending->answer) co_return core::Error::make("the engine did not answer");
  co_return *handed.pending->answer;
}

core::Task<core::Status> RaftCoordinator::bootstrap_members_for_test(std::map<std::uint64_t, std::string> members) {
  co_return co_await asio::co_spawn(impl_->strand, bootstrap_members(impl_, std::move(members)), asio::use_awaitable);
}

core::Task<core::Result<EngineView>> RaftCoordinator::view_for_test() {
  auto view = co_await asio::co_spawn(impl_->strand, view_on_strand(impl_), asio::use_awaitable);
  co_return view;
}

RaftStore RaftCoordinator::store_for_test() const { return impl_->store; }

core::Task<core::Result<ClusterResponse>> RaftCoordinator::propose_for_test(ClusterCommand command) {
  auto impl = impl_;
  auto request = co_await asio::co_spawn(impl->strand, start_apply(impl, std::move(command)), asio::use_awaitable);
  if (request->start_error) co_return scheduler_error::raft(*request->start_error);
  co_await request->done.wait();
  auto response = co_await asio::co_spawn(impl->strand, take_response(impl, request->index), asio::use_awaitable);
  if (request->status != 0) co_return scheduler_error::raft(raft_strerror(request->status));
  if (!response) co_return scheduler_error::raft("entry applied without a response");
  co_return *response;
}

}  // namespace korvan::scheduler::raft
