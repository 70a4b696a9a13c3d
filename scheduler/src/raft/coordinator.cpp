#include "scheduler/src/raft/coordinator.hpp"

#include "scheduler/src/error.hpp"

namespace korvan::scheduler::raft {

struct RaftCoordinator::Impl {
  RaftConfig config;
};

RaftCoordinator::RaftCoordinator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RaftCoordinator::~RaftCoordinator() = default;

const RaftConfig& RaftCoordinator::config() const { return impl_->config; }

core::Task<core::Result<std::unique_ptr<RaftCoordinator>>> RaftCoordinator::create(RaftConfig config) {
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  co_return std::unique_ptr<RaftCoordinator>(new RaftCoordinator(std::move(impl)));
}

core::Task<core::Status> RaftCoordinator::bootstrap() { co_return core::Status{}; }

}  // namespace korvan::scheduler::raft
