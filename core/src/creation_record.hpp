#pragma once
// Where a component writes down what it creates on the host, before creating
// it, so that whatever survives this process (a SIGKILL, a detached run) can
// still be found and removed by a later one.
//
// Contract for creators: call `will_create` before the thing exists and do
// not create it when that fails; call `removed` once it is gone. A process is
// the one exception to "before": its pid exists only once it runs, so it is
// written right after the spawn, and whatever it serves (an interface) is
// written before, so that removing that ends it too.
//
// Implementations are thread-safe; `will_create` returns only once the entry
// is durable.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/error.hpp"

namespace korvan::core {

struct CreatedThing {
  enum class Kind {
    Container,  // name: the container id ("korvan.{deployment}.{service}.{replica}")
    Interface,  // name: a network interface of the host's namespace
    Process,    // name: what it is; pid and start_time identify it
    File,       // name: an absolute path
    Directory,  // name: an absolute path, removed with its contents
    Address,    // name: an overlay address held in the host-wide table
    Listener,   // name: "address:port"; goes with the process that holds it
    Mount,      // name: the absolute path of a FUSE mount (an S3 bucket), unmounted and its daemon ended
    FilterSet,    // name: the deployment's set in korvan's packet filter table, removed with its rule
    FilterAdmit,  // name: "{set} {interface}": an interface that set admits to the overlay
    FilterChain,  // name: korvan's chain in the iptables filter table, removed with the last set
    // name: the absolute path of one replica's anonymous volumes, removed with
    // its contents when the replica goes for good; a redeploy that takes the
    // deployment over keeps it for the replica of the same id.
    Volume,
  };
  Kind kind = Kind::File;
  std::string name;
  pid_t pid = 0;
  // The process's start time in clock ticks since boot (field 22 of
  // /proc/{pid}/stat): a pid reused by another program never matches it.
  std::uint64_t start_time = 0;
  // The boot it was made in (/proc/sys/kernel/random/boot_id); empty: this
  // boot. Processes, interfaces, cgroups and address holdings end with the
  // boot they were made in: a later boot's thing of the same name is someone
  // else's.
  std::string boot_id{};
  // For a file: the SHA-256 (hex) of one line it holds that no one else's
  // would (a WireGuard file's key line), so that a file found at the path
  // after a reboot is known for ours or left alone. Empty: none.
  std::string mark{};

  // The same thing: kind, name and process identity (boot and mark are
  // what the record knows about it, not what it is).
  bool operator==(const CreatedThing& o) const {
    return kind == o.kind && name == o.name && pid == o.pid && start_time == o.start_time;
  }

  static CreatedThing interface(std::string name) { return {Kind::Interface, std::move(name), 0, 0}; }
  static CreatedThing file(std::string path) { return {Kind::File, std::move(path), 0, 0}; }
  static CreatedThing address(std::string text) { return {Kind::Address, std::move(text), 0, 0}; }
  static CreatedThing filter_set(std::string set) { return {Kind::FilterSet, std::move(set), 0, 0}; }
  static CreatedThing filter_admit(const std::string& set, const std::string& interface) {
    return {Kind::FilterAdmit, set + " " + interface, 0, 0};
  }
  static CreatedThing filter_chain(std::string chain) { return {Kind::FilterChain, std::move(chain), 0, 0}; }
  // Reads the start time of `pid` now; 0 when it cannot be read.
  static CreatedThing process(std::string what, pid_t pid);
};

// This boot's id (/proc/sys/kernel/random/boot_id, read once); empty when
// it cannot be read.
const std::string& current_boot_id();

// Whether `thing` was made in this boot: true for one with no boot id
// (written before boot ids were recorded) and when this boot's id is unknown.
bool made_this_boot(const CreatedThing& thing);

// Whether the file at `path` holds a line whose SHA-256 is `mark`: a file
// korvan wrote and marked. False for an unmarked entry, a missing or
// unreadable file, a link or anything but a regular file.
bool file_bears_mark(const std::string& path, const std::string& mark);

// The start time of `pid` (see CreatedThing::start_time); nothing when the
// process does not exist or has ended and awaits its parent's wait.
std::optional<std::uint64_t> process_start_time(pid_t pid);

class CreationRecord {
 public:
  virtual ~CreationRecord() = default;
  // Writes `thing` down; an entry already there is no error.
  virtual Status will_create(const CreatedThing& thing) = 0;
  // Strikes `thing` out; an entry not there is no error. Never fails the
  // caller (a failure to write is logged): the thing is gone either way.
  virtual void removed(const CreatedThing& thing) = 0;
};

using CreationRecordSharedPtr = std::shared_ptr<CreationRecord>;

}  // namespace korvan::core
