#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/image_store.hpp"
#include "observability/src/log.hpp"
#include "registry/src/local_registry.hpp"
#include "registry/src/oci_export.hpp"

namespace korvan::cli {

core::Task<core::Status> run_export(const ExportArgs& args, const Cli& cli) {
  auto store = co_await registry::LocalRegistry::load_index(image_store_dir(cli));
  if (!store) co_return std::move(store).error().with_context("Failed to open local registry");
  std::filesystem::path output = export_output_path(args.output, args.gzip);
  KORVAN_INFO("korvan_runtime::commands::registry", "Exporting " + args.image + " to " + output.string());
  std::cout << "Exporting " << args.image << " to " << output.string() << "...\n" << std::flush;
  auto result = co_await registry::export_to_oci_layout(**store, args.image, output);
  if (!result) co_return std::move(result).error().with_context("Failed to export image");
  std::cout << "Exported successfully!\n"
            << "  Digest: " << result->digest << "\n"
            << "  Layers: " << result->layers << "\n"
            << "  Size: " << result->size << " bytes\n"
            << "  Output: " << result->output.string() << "\n"
            << std::flush;
  co_return core::ok();
}

}  // namespace korvan::cli
