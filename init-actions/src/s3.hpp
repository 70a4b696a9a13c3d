#pragma once
// The S3 actions: "init.s3_pull" copies one object into a host file,
// "init.s3_push" copies a file or a directory tree into a bucket. Both build
// their client anew for every run from the standard AWS sources
// (core::s3_settings_from_environment): the action's `region` first, its
// `endpoint` with path-style addressing.
//
// Failure reasons of S3Failed name the step and the category of the
// underlying fault: "get_object failed: " / "put_object failed: " followed by
// "failed to construct request", "request has timed out", "dispatch failure",
// "response error" or "service error" (any answer that is not 2xx); file
// errors follow their step's prefix with the system's text and
// " (os error N)".
//
// Pull: `timeout` bounds the request until the answer's head; the body is
// written as it arrives, a MiB at a time (so memory stays flat whatever the
// object's size), to a temporary file beside `destination`, which is synced
// and renamed over it, so a failed pull never leaves a truncated file in
// place of the previous one, nor a temporary file. Missing parent
// directories are created.
//
// Push: each file is read whole and sent in one PutObject with Content-Type
// "application/octet-stream"; `timeout` bounds each upload. A directory is
// walked depth-first in listing order; symbolic links are followed only while
// their target stays inside the source tree, and a directory already open
// higher up the walk is not entered again, so links can neither leak host
// files nor loop. Other file kinds are skipped. The first failure ends the
// run; objects stored before it stay.

#include <memory>
#include <optional>
#include <string>

#include "core/src/async.hpp"
#include "core/src/s3_client.hpp"
#include "init-actions/src/action.hpp"

namespace korvan::init_actions {

std::shared_ptr<core::S3Client> build_s3_client(const std::optional<std::string>& endpoint,
                                                const std::optional<std::string>& region);

// The actions take their records by value: the task owns what it runs on.
core::Task<ActionStatus> s3_pull_action(S3Pull action);
core::Task<ActionStatus> s3_push_action(S3Push action);

// The key of an entry named `name` under the directory level keyed `prefix`:
// the prefix without its trailing "/" characters, "/", the name (lossy UTF-8).
std::string s3_entry_key(std::string_view prefix, std::string_view name);

}  // namespace korvan::init_actions
