#include "core/src/connection_pool.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace korvan::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

// True while the peer has neither closed its side nor sent anything: an idle
// HTTP/1.1 connection has no answer pending, so any readable byte (or the end
// of the stream) means the server is done with it.
bool is_quiet_and_open(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle connections of every pool used on one execution context. Guarded
// by `mu_`; sockets are closed under it so that the context's shutdown (which
// takes it too) cannot tear the reactor down beneath a close.
class ContextIdleSet : public std::enable_shared_from_this<ContextIdleSet> {
 public:
  using Key = std::pair<std::uint64_t, std::string>;  // pool id, origin

  PooledConnectionPtr take(std::uint64_t pool, const std::string& origin) {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    auto it = idle_.find(Key(pool, origin));
    if (it == idle_.end()) return nullptr;
    auto& entries = it->second;
    drop_expired(entries, SteadyClock::now());
    PooledConnectionPtr found;
    // Most recently parked first: the one least likely to have been closed
    // by the server's own idle limit.
    while (!entries.empty() && !found) {
      PooledConnectionPtr conn = std::move(entries.back().conn);
      entries.pop_back();
      if (is_quiet_and_open(conn->native_handle())) found = std::move(conn);
    }
    if (entries.empty()) idle_.erase(it);
    return found;
  }

  void park(std::uint64_t pool, const std::string& origin, PooledConnectionPtr conn,
            const ConnectionPoolSettings& settings, const Executor& ex) {
    std::lock_guard lock(mu_);
    if (closed_ || !is_quiet_and_open(conn->native_handle())) return;
    auto now = SteadyClock::now();
    auto& entries = idle_[Key(pool, origin)];
    drop_expired(entries, now);
    if (entries.size() >= settings.max_idle_per_origin) {
      if (entries.empty()) idle_.erase(Key(pool, origin));
      return;
    }
    auto expires = now + settings.idle_timeout;
    entries.push_back(Entry{std::move(conn), expires});
    if (!timer_due_ || *timer_due_ > expires) arm(expires, ex);
  }

  // Closes every idle connection of a pool that is going away.
  void drop_pool(std::uint64_t pool) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(idle_, [&](const auto& item) { return item.first.first == pool; });
    if (idle_.empty() && timer_) {
      timer_->cancel();
      timer_due_.reset();
    }
  }

  // The context is shutting down: nothing is kept or handed out from now on.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle_.clear();
    timer_.reset();
    timer_due_.reset();
  }

 private:
  struct Entry {
    PooledConnectionPtr conn;
    SteadyClock::time_point expires;
  };

  // Entries of one key come from one pool with one time-out, so they expire
  // in the order they were parked.
  static void drop_expired(std::vector<Entry>& entries, SteadyClock::time_point now) {
    auto live = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.expires > now; });
    entries.erase(entries.begin(), live);
  }

  // One timer per context, due at the earliest expiry; it is armed only while
  // idle connections exist, so an idle pool holds no pending work.
  void arm(SteadyClock::time_point due, const Executor& ex) {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
    timer_->expires_at(due);
    timer_due_ = due;
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed, dropped or shutting down
      if (auto self = weak.lock()) self->sweep();
    });
  }

  void sweep() {
    std::lock_guard lock(mu_);
    if (closed_ || !timer_) return;
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      drop_expired(it->second, now);
      if (it->second.empty()) {
        it = idle_.erase(it);
        continue;
      }
      auto first = it->second.front().expires;
      if (!next || first < *next) next = first;
      ++it;
    }
    timer_due_.reset();
    if (next) arm(*next, timer_->get_executor());
  }

  std::mutex mu_;
  bool closed_ = false;
  std::map<Key, std::vector<Entry>> idle_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::optional<SteadyClock::time_point> timer_due_;
};

// Ties a context's idle set to the context's life: Asio shuts services down
// before it destroys the reactor and the scheduler, so the idle sockets and
// the sweep timer are closed while everything they refer to still exists.
class IdleSetService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit IdleSetService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set(std::make_shared<ContextIdleSet>()) {}

  void shutdown() override { set->close(); }

  const std::shared_ptr<ContextIdleSet> set;
};

asio::execution_context::id IdleSetService::id;

asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}

std::atomic<std::uint64_t> next_pool_id{1};

}  // namespace

struct ConnectionPool::Shared {
  std::uint64_t id = next_pool_id.fetch_add(1);
  std::mutex mu;  // guards `used_on`
  std::vector<std::weak_ptr<ContextIdleSet>> used_on;
};

ConnectionPool::ConnectionPool(ConnectionPoolSettings settings)
    : settings_(settings), shared_(std::make_shared<Shared>()) {}

ConnectionPool::~ConnectionPool() {
  std::vector<std::weak_ptr<ContextIdleSet>> used_on;
  {
    std::lock_guard lock(shared_->mu);
    used_on.swap(shared_->used_on);
  }
  for (auto& weak : used_on) {
    if (auto set = weak.lock()) set->drop_pool(shared_->id);
  }
}

PooledConnectionPtr ConnectionPool::take(const Executor& ex, const std::string& origin) {
  if (settings_.max_idle_per_origin == 0) return nullptr;
  auto& ctx = context_of(ex);
  // Nothing was ever parked on a context without the service.
  if (!asio::has_service<IdleSetService>(ctx)) return nullptr;
  return asio::use_service<IdleSetService>(ctx).set->take(shared_->id, origin);
}

void ConnectionPool::park(const Executor& ex, const std::string& origin, PooledConnectionPtr conn) {
  if (settings_.max_idle_per_origin == 0 || !conn) return;
  auto set = asio::use_service<IdleSetService>(context_of(ex)).set;
  {
    std::lock_guard lock(shared_->mu);
    bool known = false;
    std::erase_if(shared_->used_on, [&](const std::weak_ptr<ContextIdleSet>& w) {
      auto s = w.lock();
      if (s == set) known = true;
      return !s;
    });
    if (!known) shared_->used_on.push_back(set);
  }
  set->park(shared_->id, origin, std::move(conn), settings_, ex);
}

}  // namespace korvan::core
