#pragma once
// Races built with Asio's awaitable operators (`a || b`, `a && b`) run their
// operands as sibling coroutines on the awaiting coroutine's executor. On the
// program's multi-threaded runtime two siblings can then complete at once on
// two threads, and the group's cancellation of the losers races with a winner
// that is still finishing (seen as crashes under load and on Ctrl+C).
// Awaiting such a race through `on_own_strand` runs it on a strand of its
// own, which serialises those completions. Include this only in .cpp files
// that already use Asio.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "core/src/async.hpp"

namespace korvan::core {

namespace own_strand_detail {
template <class T>
Task<void> keep(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace own_strand_detail

// Awaits `task` on a new strand of the current executor and returns its
// result. Exceptions and cancellation pass through as for a plain co_await.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
  } else {
    // co_spawn's own result path needs a default-constructible T; a variant
    // of results need not be one.
    std::optional<T> out;
    co_await boost::asio::co_spawn(strand, own_strand_detail::keep(std::move(task), &out), boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace korvan::core
