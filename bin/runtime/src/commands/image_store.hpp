#pragma once
// Where the local image store lives. pull, export and import share it, so an
// image pulled can be exported and an imported one used: "registry" inside the
// global state directory (--state-dir).

#include <filesystem>

#include "bin/runtime/src/cli.hpp"

namespace korvan::cli {

inline std::filesystem::path image_store_dir(const Cli& cli) { return cli.state_dir / "registry"; }

// The path `export --gzip` writes: a path whose extension is not "gz" gets
// "tar.gz" in place of its last extension (app.tar, app and app.tgz all give
// app.tar.gz); without --gzip the path is used unchanged.
inline std::filesystem::path export_output_path(std::filesystem::path output, bool gzip) {
  if (!gzip || output.extension() == ".gz") return output;
  output.replace_extension("tar.gz");
  return output;
}

}  // namespace korvan::cli
