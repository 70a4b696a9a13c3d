// libFuzzer target for the Dockerfile parser: any byte string either parses
// or fails with a builder error; never a crash, a hang or an out-of-bounds
// read. What parses must also render and translate, with and without
// variable substitution (the first input byte picks the mode, so the corpus
// explores both).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "builder/src/dockerfile/parser.hpp"
#include "builder/src/dockerfile/translate.hpp"
#include "builder/src/dockerfile/warnings.hpp"
#include "builder/src/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvan::builder;
  if (size == 0) return 0;
  ParseOptions options;
  options.expand_variables = (data[0] & 1) != 0;
  options.build_args = {{"A", "x"}, {"B", "$A,}"}};
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto df = parse_dockerfile(text, options);
  if (!df) {
    if (df.error().code().category() != builder_category()) __builtin_trap();
    return 0;
  }
  for (const auto& stage : df->stages) {
    (void)stage.base_image.qualify().reference_text();
    (void)stage_image_name("0123456789ab", stage);
    StageTranslation translation;
    for (const auto& i : stage.instructions) {
      (void)instruction_debug_text(i);
      auto commands = translation.commands("ctr", i);
      if (!commands) continue;
      for (const auto& c : *commands) (void)c.to_command_string();
    }
  }
  return 0;
}

// Warnings are not what is being fuzzed; the silent sink keeps the target
// free of the logging library.
void korvan::builder::dockerfile_warning(std::string_view, std::string_view, std::size_t) {}
