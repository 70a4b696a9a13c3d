#include "scheduler/src/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvan::scheduler {
namespace {

TEST(SchedulerError, DisplayAndDebugForms) {
  struct Case {
    core::Error err;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {scheduler_error::service_not_found("api"), "Service not found: api", "ServiceNotFound(\"api\")"},
      {scheduler_error::metrics_collection("No metrics available for service: api"),
       "Metrics collection failed: No metrics available for service: api",
       "MetricsCollection(\"No metrics available for service: api\")"},
      {scheduler_error::cooldown_active("web"), "Cooldown period active for service: web", "CooldownActive(\"web\")"},
      {scheduler_error::invalid_config("say \"hi\""), "Invalid configuration: say \"hi\"",
       "InvalidConfig(\"say \\\"hi\\\"\")"},
      {scheduler_error::agent_communication("x"), "Agent communication error: x", "AgentCommunication(\"x\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.err.message(), c.display);
    EXPECT_EQ(debug_form(c.err), c.debug);
    EXPECT_TRUE(c.err.causes().empty()) << "only an I/O error has a cause";
  }
  EXPECT_EQ(debug_form(scheduler_error::service_not_found("api"), true), "ServiceNotFound(\n    \"api\",\n)");
}

TEST(SchedulerError, OnlyIoCarriesACause) {
  const auto err = scheduler_error::io(std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(err.message(), "IO error: No such file or directory");
  // The I/O error is carried as a frame of its own (its code is found) and,
  // since the text above already ends with it, shown once.
  ASSERT_EQ(err.frames().size(), 2u);
  EXPECT_TRUE(err.causes().empty());
  EXPECT_TRUE(err.has(Errc::Io));
  EXPECT_TRUE(err.has(std::error_code(ENOENT, std::generic_category())));
}

}  // namespace
}  // namespace korvan::scheduler
