#pragma once
// The behaviour every Runtime back-end shares, as one test routine each
// back-end's tests run against their own implementation (included by
// *_test.cpp only). Back-end specifics (exit codes of a stop, log texts,
// addresses) are left to each back-end's own tests.

#include <gtest/gtest.h>

#include "agent/src/runtime.hpp"
#include "agent/testing/test_util.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent::contract {

// What sets a back-end apart from the common contract.
struct Traits {
  // Containers are processes of their own: get_container_pid reports a
  // running one's id and fails for an unknown identity. False for back-ends
  // whose containers have no process to attach a network to (WebAssembly).
  bool has_process = true;
};

// Drives one container through its whole life: `spec` must describe a
// container whose main process keeps running until it is stopped, and whose
// image the back-end can pull with "if_not_present".
inline core::Task<void> check_lifecycle(Runtime& rt, ContainerId id, spec::ServiceSpec spec, Traits traits = {}) {
  KORVAN_CO_ASSERT_TRUE((co_await rt.pull_image(spec.image.name)).has_value());
  auto created = co_await rt.create_container(id, spec);
  KORVAN_CO_ASSERT_TRUE(created.has_value());
  auto state = co_await rt.container_state(id);
  KORVAN_CO_ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->is_stopped()) << "created: " << *state;

  KORVAN_CO_ASSERT_TRUE((co_await rt.start_container(id)).has_value());
  state = co_await rt.container_state(id);
  KORVAN_CO_ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->kind(), ContainerState::Kind::Running) << *state;
  auto pid = co_await rt.get_container_pid(id);
  KORVAN_CO_ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(pid->has_value(), traits.has_process) << "a running container has a process";
  auto stats = co_await rt.get_container_stats(id);
  EXPECT_TRUE(stats.has_value());

  KORVAN_CO_ASSERT_TRUE((co_await rt.stop_container(id, core::Duration::from_secs(10))).has_value());
  state = co_await rt.container_state(id);
  KORVAN_CO_ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->is_stopped()) << "stopped: " << *state;
  auto code = co_await rt.wait_container(id);
  EXPECT_TRUE(code.has_value()) << "waiting on a stopped container answers at once";

  KORVAN_CO_ASSERT_TRUE((co_await rt.remove_container(id)).has_value());
  auto gone = co_await rt.container_state(id);
  KORVAN_CO_ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().has(Errc::NotFound)) << gone.error().message();
}

// Reading operations on an identity the back-end never saw fail: state and
// process id with NotFound. Statistics only fail: the OCI back-end reads them
// from the cgroup and reports a missing one as an internal error.
inline core::Task<void> check_unknown_identity(Runtime& rt, ContainerId id, Traits traits = {}) {
  auto state = co_await rt.container_state(id);
  KORVAN_CO_ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().has(Errc::NotFound)) << state.error().message();
  auto stats = co_await rt.get_container_stats(id);
  EXPECT_FALSE(stats.has_value());
  if (!traits.has_process) co_return;
  auto pid = co_await rt.get_container_pid(id);
  KORVAN_CO_ASSERT_FALSE(pid.has_value());
  EXPECT_TRUE(pid.error().has(Errc::NotFound)) << pid.error().message();
}

}  // namespace korvan::agent::contract
