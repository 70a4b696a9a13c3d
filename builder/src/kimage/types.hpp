#pragma once
// The KImagefile records: the program's own YAML image-build file. A KImage
// describes one of: a single image on a base image (or on the image of a
// nested build), a runtime template, a set of named stages, or a WebAssembly
// build. The records are plain values, made only by reading a KImagefile
// (reader.hpp) and afterwards only read or copied whole.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::builder {

using StringMap = std::map<std::string, std::string>;

// A nested build whose image becomes the base: a directory, or a mapping of
// directory ("context", also spelled "workdir"), build file and arguments.
struct KBuildContextFull {
  std::optional<std::string> context;
  std::optional<std::string> file;
  StringMap args;
  bool operator==(const KBuildContextFull&) const = default;
};
using KBuildContext = std::variant<std::string, KBuildContextFull>;  // Path | Full

// Shell form (one text) or exec form (a list).
struct KCommand {
  std::variant<std::string, std::vector<std::string>> value;
  bool is_shell() const { return value.index() == 0; }
  bool operator==(const KCommand&) const = default;
};

// One source (Single) or several (Multiple).
struct KCopySources {
  std::variant<std::string, std::vector<std::string>> value;
  std::vector<std::string> paths() const;
  bool operator==(const KCopySources&) const = default;
};

// One element of an expose list: a port number or a "port/protocol" text.
using KPortSpec = std::variant<std::uint16_t, std::string>;
// A single port number, or a list.
using KExpose = std::variant<std::uint16_t, std::vector<KPortSpec>>;

struct KCacheMount {
  std::string target;
  std::optional<std::string> id;
  std::optional<std::string> sharing;
  bool readonly = false;
  bool operator==(const KCacheMount&) const = default;
};

struct KHealthcheck {
  KCommand cmd;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::string> start_period;
  std::optional<std::uint32_t> retries;
  bool operator==(const KHealthcheck&) const = default;
};

struct KWasmConfig {
  std::string target = "preview2";
  bool optimize = false;
  std::optional<std::string> language;
  std::optional<std::string> wit;
  std::optional<std::string> output;
  bool operator==(const KWasmConfig&) const = default;
};

struct KStep {
  std::optional<KCommand> run;
  std::optional<KCopySources> copy;
  std::optional<KCopySources> add;
  std::optional<StringMap> env;  // absent and empty stay apart
  std::optional<std::string> workdir;
  std::optional<std::string> user;
  std::optional<std::string> to;
  std::optional<std::string> from;
  std::optional<std::string> owner;
  std::optional<std::string> chmod;
  std::vector<KCacheMount> cache;
  bool operator==(const KStep&) const = default;
};

struct KStage {
  std::optional<std::string> base;
  std::optional<KBuildContext> build;
  std::optional<std::string> platform;
  StringMap args;
  StringMap env;
  std::optional<std::string> workdir;
  std::vector<KStep> steps;
  StringMap labels;
  std::optional<KExpose> expose;
  std::optional<std::string> user;
  std::optional<KCommand> entrypoint;
  std::optional<KCommand> cmd;
  std::vector<std::string> volumes;
  std::optional<KHealthcheck> healthcheck;
  std::optional<std::string> stopsignal;
  bool operator==(const KStage&) const = default;
};

// Stages in the order the file gives them; a repeated name keeps the later
// stage in the place where the name first stood.
using KStageMap = std::vector<std::pair<std::string, KStage>>;

struct KImage {
  std::optional<std::string> version;
  std::optional<std::string> runtime;
  std::optional<std::string> base;
  std::optional<KBuildContext> build;
  std::vector<KStep> steps;
  std::optional<std::string> platform;
  std::optional<KStageMap> stages;
  std::optional<KWasmConfig> wasm;
  StringMap env;
  std::optional<std::string> workdir;
  std::optional<KExpose> expose;
  std::optional<KCommand> cmd;
  std::optional<KCommand> entrypoint;
  std::optional<std::string> user;
  StringMap labels;
  std::vector<std::string> volumes;
  std::optional<KHealthcheck> healthcheck;
  std::optional<std::string> stopsignal;
  StringMap args;
  bool operator==(const KImage&) const = default;
};

}  // namespace korvan::builder
