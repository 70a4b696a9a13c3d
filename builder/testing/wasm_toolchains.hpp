#pragma once
// Stand-in toolchains for the WebAssembly builder's tests: shell scripts that
// record every invocation (working directory and arguments) in a file and
// then run a body of their own, such as writing the `.wasm` the real tool
// would. Tests hand their directory to the builder as its search path, so
// nothing leaks into the test process's own PATH.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/src/support.hpp"

namespace korvan::builder::wasm_testing {

// Relative path -> content; a path ending in "/" is a directory.
using Tree = std::map<std::string, std::string>;

inline void make_tree(const std::filesystem::path& root, const Tree& tree) {
  for (const auto& [name, content] : tree) {
    if (name.ends_with("/"))
      std::filesystem::create_directories(root / name);
    else
      testing::write_file(root / name, content);
  }
}

// Writes an executable script at `path` that appends one line per call to
// `record` ("<cwd>\x1f<arg>\x1f<arg>...") and then runs `body`.
inline void stand_in(const std::filesystem::path& path, const std::filesystem::path& record, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n{ printf '%s' \"$(pwd -P)\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                            "printf '\\n'; } >> '" + record.string() + "'\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// A body that answers a version check ("--version" or "version") with
// success and otherwise writes a minimal module at each relative path.
inline std::string writes(const std::vector<std::string>& outputs) {
  std::string body = "case \"$1\" in --version|version) exit 0;; esac\n";
  for (const auto& out : outputs)
    body += "mkdir -p \"$(dirname '" + out + "')\" && printf '\\000asm\\001\\000\\000\\000' > '" + out + "'\n";
  return body;
}

// The search path for a stand-in directory: it first, then the system
// directories the scripts' own commands (mkdir, sleep, ...) come from.
inline std::string search_path(const std::filesystem::path& bin) { return bin.string() + ":/usr/bin:/bin"; }

struct Call {
  std::filesystem::path cwd;
  std::vector<std::string> args;
};

inline std::vector<Call> read_calls(const std::filesystem::path& record) {
  std::vector<Call> calls;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    Call call;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
      auto sep = line.find('\x1f', start);
      std::string piece = line.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      if (first)
        call.cwd = piece;
      else
        call.args.push_back(piece);
      first = false;
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace korvan::builder::wasm_testing
