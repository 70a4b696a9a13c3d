#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/image_store.hpp"
#include "observability/src/log.hpp"
#include "registry/src/local_registry.hpp"
#include "registry/src/oci_export.hpp"

namespace korvan::cli {

core::Task<core::Status> run_import(const ImportArgs& args, const Cli& cli) {
  auto store = co_await registry::LocalRegistry::load_index(image_store_dir(cli));
  if (!store) co_return std::move(store).error().with_context("Failed to open local registry");
  KORVAN_INFO("korvan_runtime::commands::registry", "Importing from " + args.input.string());
  std::cout << "Importing from " << args.input.string() << "...\n" << std::flush;
  auto result = co_await registry::import_from_oci_layout(**store, args.input, args.tag);
  if (!result) co_return std::move(result).error().with_context("Failed to import image");
  std::cout << "Imported successfully!\n"
            << "  Digest: " << result->digest << "\n"
            << "  Layers: " << result->layers << "\n";
  if (result->tag) std::cout << "  Tagged as: " << *result->tag << "\n";
  std::cout << std::flush;
  co_return core::ok();
}

}  // namespace korvan::cli
