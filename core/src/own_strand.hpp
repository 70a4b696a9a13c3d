#pragma once
// Races built with Asio's awaitable operators (`a || b`, `a && b`) run their
// operands as sibling coroutines on the awaiting coroutine's executor. On the
// program's multi-threaded runtime two siblings can then complete at once on
// two threads, and the group's cancellation of the losers races with a winner
// that is still finishing (seen as crashes under load and on Ctrl+C).
// Awaiting such a race through `on_own_strand` runs it on a strand of its
// own, which serialises those completions. Include this only in .cpp files
// that already use Asio.
//
// `run_on` awaits a coroutine on another executor. Unlike a bare
// `co_await co_spawn(ex, task, use_awaitable)`, it forwards a cancellation
// safely: Boost 1.81's co_spawn hands the cancellation to the spawned
// coroutine through a raw pointer posted to its executor, which dangles when
// the coroutine finishes in between (a crash seen when a time limit and an
// HTTP answer arrived together). Here the forwarding runs on the spawned
// coroutine's executor, holds its state alive, and is skipped once the
// coroutine has finished.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/src/async.hpp"

namespace korvan::core {

namespace own_strand_detail {

struct Forwarding {
  boost::asio::cancellation_signal signal;
  // Set on the spawned coroutine's executor when it ends; read only there.
  bool finished = false;
};

struct MarkFinished {
  std::shared_ptr<Forwarding> forwarding;
  ~MarkFinished() { forwarding->finished = true; }
};

template <class T>
Task<void> run_marked(Task<T> task, std::optional<T>* out, std::shared_ptr<Forwarding> forwarding) {
  MarkFinished mark{std::move(forwarding)};
  out->emplace(co_await std::move(task));
}

inline Task<void> run_marked_void(Task<void> task, std::shared_ptr<Forwarding> forwarding) {
  MarkFinished mark{std::move(forwarding)};
  co_await std::move(task);
}

}  // namespace own_strand_detail

// Awaits `task` on `ex` and returns its result. Exceptions pass through; a
// cancellation of the awaiting coroutine reaches `task` on `ex`.
template <class T>
Task<T> run_on(Executor ex, Task<T> task) {
  namespace asio = boost::asio;
  using own_strand_detail::Forwarding;
  auto forwarding = std::make_shared<Forwarding>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([forwarding, ex](asio::cancellation_type type) {
      asio::post(ex, [forwarding, type] {
        if (!forwarding->finished) forwarding->signal.emit(type);
      });
    });
  }
  struct ClearOuter {
    asio::cancellation_slot slot;
    ~ClearOuter() {
      if (slot.is_connected()) slot.clear();
    }
  } clear_outer{outer};
  auto token = asio::bind_cancellation_slot(forwarding->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(ex, own_strand_detail::run_marked_void(std::move(task), forwarding), token);
  } else {
    // co_spawn's own result path needs a default-constructible T; a variant
    // of results need not be one.
    std::optional<T> out;
    co_await asio::co_spawn(ex, own_strand_detail::run_marked(std::move(task), &out, forwarding), token);
    co_return std::move(*out);
  }
}

// Awaits `task` on a new strand of the current executor.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await run_on<T>(Executor(strand), std::move(task));
}

}  // namespace korvan::core
