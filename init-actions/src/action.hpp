#pragma once
// The built-in init actions an init step names in `uses`, their parameters,
// and the dispatch from a parsed action to its operation.
//
// parse_init_action compares `uses` byte for byte with the five names and
// reads the parameters from `with` in a fixed order; the first required
// parameter that is missing or of the wrong kind ends the parse. Optional
// parameters of the wrong kind count as absent, durations that are not an
// unsigned integer of seconds fall back to the action's default, and keys an
// action does not read are ignored. Texts are copied as they are: a host,
// URL, bucket or path is checked only by the action that uses it.
//
// execute_init_action runs the action on the caller's executor. Each action
// applies its own `timeout`; a caller may bound the whole run as well by
// dropping the task, which stops the action where it is (a child process is
// killed, a request or connection closed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/duration.hpp"
#include "core/src/generic_value.hpp"
#include "core/src/socket_addr.hpp"
#include "init-actions/src/error.hpp"

namespace korvan::init_actions {

inline constexpr auto kWaitInterval = core::Duration::from_secs(2);

struct WaitTcp {
  std::string host;
  std::uint16_t port = 0;
  core::Duration timeout = core::Duration::from_secs(30);
  core::Duration interval = kWaitInterval;  // pause between attempts
};

struct WaitHttp {
  std::string url;
  // The one status that counts as success; any 2xx when absent.
  std::optional<std::uint16_t> expect_status;
  core::Duration timeout = core::Duration::from_secs(30);
  core::Duration interval = kWaitInterval;
};

struct Run {
  std::string command;  // handed to `sh -c` unchanged
  core::Duration timeout = core::Duration::from_secs(300);
};

struct S3Push {
  std::string source;  // a file or a directory on the host
  std::string bucket;
  std::string key;  // the object key of a file, the key prefix of a directory
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  core::Duration timeout = core::Duration::from_secs(300);  // per upload
};

struct S3Pull {
  std::string bucket;
  std::string key;
  std::string destination;  // a file path on the host
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  core::Duration timeout = core::Duration::from_secs(300);  // until the answer's head
};

using InitAction = std::variant<WaitTcp, WaitHttp, Run, S3Push, S3Pull>;

using ParamMap = std::map<std::string, core::GenericValue>;

// The action, or UnknownAction / InvalidParams. No I/O, no logging.
std::variant<InitAction, InitActionError> parse_init_action(std::string_view uses, const ParamMap& with);

// Looks a host name up among names the caller knows better than the host's
// resolver (the services of the deployment a step belongs to). Nothing when
// it does not know the name: the host's resolver answers then.
using HostLookup = std::function<core::Task<std::vector<core::IpAddr>>(std::string)>;

// The action's name as written in `uses` ("init.wait_tcp", ...).
std::string_view action_name(const InitAction& action);

// Runs the action to its end on the calling coroutine's executor. The wait
// actions ask `lookup` first for the host they wait for.
core::Task<ActionStatus> execute_init_action(InitAction action, HostLookup lookup = {});

}  // namespace korvan::init_actions
