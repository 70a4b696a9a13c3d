// `korvan runtimes`: lists the image builder's built-in runtime templates.

#include <algorithm>
#include <cstdio>
#include <string>

#include "bin/runtime/src/commands/commands.hpp"
#include "builder/src/runtime_templates.hpp"

namespace korvan::cli {

namespace {

std::string runtimes_text() {
  std::string out = "Available runtime templates:\n\n";
  std::string all;
  for (const auto& t : builder::list_templates()) {
    std::string name(t.name);
    name.resize(std::max<size_t>(name.size(), 12), ' ');
    out += "  " + name + " - " + std::string(t.description) + "\n";
    out += std::string(15, ' ') + "Detects: ";
    for (size_t i = 0; i < t.detect_files.size(); ++i) {
      if (i > 0) out += ", ";
      out += t.detect_files[i];
    }
    out += "\n\n";
    if (!all.empty()) all += ", ";
    all += t.name;
  }
  out += "Usage:\n";
  out += "  korvan build --runtime node20 .\n";
  out += "  korvan build --runtime-auto .   # auto-detect from project files\n\n";
  out += "All runtimes: " + all + "\n";
  return out;
}

}  // namespace

core::Task<core::Status> run_runtimes(const RuntimesArgs& args, const Cli& cli) {
  std::string text = runtimes_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return core::ok();
}

}  // namespace korvan::cli
