#include "init-actions/src/action.hpp"
#include "init-actions/src/command.hpp"
#include "init-actions/src/s3.hpp"
#include "init-actions/src/wait.hpp"

namespace korvan::init_actions {

namespace {

// Reads one action's parameters; the first failure is kept and later reads
// are skipped, so the reason names the first failing parameter.
class Reader {
 public:
  Reader(std::string_view action, const ParamMap& with) : action_(action), with_(with) {}

  std::string required_text(const char* name) {
    if (failed_) return {};
    if (const auto* v = find(name); v && v->is_string()) return *v->as_string();
    fail(std::string("missing '") + name + "' parameter");
    return {};
  }
  std::optional<std::string> optional_text(const char* name) const {
    if (const auto* v = find(name); v && v->is_string()) return *v->as_string();
    return std::nullopt;
  }
  core::Duration seconds(const char* name, core::Duration fallback) const {
    if (const auto* v = find(name); v && v->as_unsigned()) return core::Duration::from_secs(*v->as_unsigned());
    return fallback;
  }
  std::uint16_t port() {
    if (failed_) return 0;
    // A port above 65535 is refused, not narrowed to another port.
    if (const auto* v = find("port"); v && v->as_unsigned() && *v->as_unsigned() <= 65535)
      return static_cast<std::uint16_t>(*v->as_unsigned());
    fail("missing or invalid 'port' parameter");
    return 0;
  }
  std::optional<std::uint16_t> status(const char* name) const {
    // A status above 65535 can match no answer; it counts as absent.
    if (const auto* v = find(name); v && v->as_unsigned() && *v->as_unsigned() <= 65535)
      return static_cast<std::uint16_t>(*v->as_unsigned());
    return std::nullopt;
  }
  const std::optional<InitActionError>& error() const { return error_; }

 private:
  const core::GenericValue* find(const char* name) const {
    auto it = with_.find(name);
    return it == with_.end() ? nullptr : &it->second;
  }
  void fail(std::string reason) {
    failed_ = true;
    error_ = InitActionError::invalid_params(std::string(action_), std::move(reason));
  }

  std::string_view action_;
  const ParamMap& with_;
  bool failed_ = false;
  std::optional<InitActionError> error_;
};

using Parsed = std::variant<InitAction, InitActionError>;

template <class T>
Parsed finish(const Reader& r, T action) {
  if (r.error()) return *r.error();
  return InitAction(std::move(action));
}

}  // namespace

Parsed parse_init_action(std::string_view uses, const ParamMap& with) {
  Reader r(uses, with);
  if (uses == "init.wait_tcp") {
    WaitTcp a;
    a.host = r.required_text("host");
    a.port = r.port();
    a.timeout = r.seconds("timeout", core::Duration::from_secs(30));
    return finish(r, std::move(a));
  }
  if (uses == "init.wait_http") {
    WaitHttp a;
    a.url = r.required_text("url");
    a.expect_status = r.status("expect_status");
    a.timeout = r.seconds("timeout", core::Duration::from_secs(30));
    return finish(r, std::move(a));
  }
  if (uses == "init.run") {
    Run a;
    a.command = r.required_text("command");
    a.timeout = r.seconds("timeout", core::Duration::from_secs(300));
    return finish(r, std::move(a));
  }
  if (uses == "init.s3_push") {
    S3Push a;
    a.source = r.required_text("source");
    a.bucket = r.required_text("bucket");
    a.key = r.required_text("key");
    a.endpoint = r.optional_text("endpoint");
    a.region = r.optional_text("region");
    a.timeout = r.seconds("timeout", core::Duration::from_secs(300));
    return finish(r, std::move(a));
  }
  if (uses == "init.s3_pull") {
    S3Pull a;
    a.bucket = r.required_text("bucket");
    a.key = r.required_text("key");
    a.destination = r.required_text("destination");
    a.endpoint = r.optional_text("endpoint");
    a.region = r.optional_text("region");
    a.timeout = r.seconds("timeout", core::Duration::from_secs(300));
    return finish(r, std::move(a));
  }
  return InitActionError::unknown_action(std::string(uses));
}

std::string_view action_name(const InitAction& action) {
  static constexpr std::string_view kNames[] = {"init.wait_tcp", "init.wait_http", "init.run", "init.s3_push",
                                                "init.s3_pull"};
  return kNames[action.index()];
}

core::Task<ActionStatus> execute_init_action(InitAction action, HostLookup lookup) {
  WaitHooks hooks;
  hooks.lookup = std::move(lookup);
  switch (action.index()) {
    case 0: co_return co_await wait_tcp_action(std::get<WaitTcp>(std::move(action)), std::move(hooks));
    case 1: co_return co_await wait_http_action(std::get<WaitHttp>(std::move(action)), std::move(hooks));
    case 2: co_return co_await run_command_action(std::get<Run>(std::move(action)));
    case 3: co_return co_await s3_push_action(std::get<S3Push>(std::move(action)));
    default: co_return co_await s3_pull_action(std::get<S3Pull>(std::move(action)));
  }
}

}  // namespace korvan::init_actions
