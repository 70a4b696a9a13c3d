#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/sha256.hpp"
#include "bin/runtime/src/commands/wasm_export_command.hpp"
#include "bin/runtime/src/errors.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/wasm_export.hpp"
#include "registry/src/wasm_push.hpp"

namespace korvan::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "korvan_runtime::commands::wasm";

core::Status write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return registry::io_error("failed to create " + path.string(), errno ? errno : EIO);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return registry::io_error("failed to write " + path.string(), errno ? errno : EIO);
  return core::ok();
}

core::Status make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return registry::io_error("failed to create directory " + path.string(), ec.value());
  return core::ok();
}

core::Task<core::Status> run_wasm_export(const WasmExportArgs& args) {
  KORVAN_INFO(kLog, "Exporting WASM as OCI artifact", {{"wasm_file", args.wasm_file.string()}, {"name", args.name}});
  std::string module_name = artifact_module_name(args.name);
  std::cout << "Exporting WASM as OCI artifact...\n"
            << "  Input: " << args.wasm_file.string() << "\n"
            << "  Name: " << args.name << std::endl;
  registry::WasmExportConfig config{args.wasm_file, module_name, {}, std::nullopt};
  auto artifact = co_await registry::export_wasm_as_oci(config);
  if (!artifact) co_return std::move(artifact).error().with_context("Failed to export WASM as OCI artifact");
  const auto& a = *artifact;

  fs::path base;
  if (args.output) {
    base = *args.output;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
  }
  fs::path out = base / (module_name + "-oci");
  auto step = [](core::Status s, const char* context) -> core::Status {
    return s ? std::move(s) : std::move(s).error().with_context(context);
  };
  KORVAN_CO_TRY(step(make_dirs(out), "Failed to create output directory"));
  KORVAN_CO_TRY(step(write_file(out / "oci-layout", "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}"),
                     "Failed to write oci-layout"));
  fs::path blobs = out / "blobs" / "sha256";
  KORVAN_CO_TRY(step(make_dirs(blobs), "Failed to create blobs directory"));
  KORVAN_CO_TRY(step(write_file(blobs / core::digest_hex(a.config_digest), a.config_json), "Failed to write config blob"));
  std::string_view wasm(reinterpret_cast<const char*>(a.wasm_bytes.data()), a.wasm_bytes.size());
  KORVAN_CO_TRY(step(write_file(blobs / core::digest_hex(a.wasm_layer_digest), wasm), "Failed to write WASM blob"));
  KORVAN_CO_TRY(
      step(write_file(blobs / core::digest_hex(a.manifest_digest), a.manifest_json), "Failed to write manifest blob"));
  KORVAN_CO_TRY(step(write_file(out / "index.json", wasm_layout_index_json(args.name, a.manifest_digest,
                                                                           a.manifest_size)),
                     "Failed to write index.json"));
  std::cout << "\nExport successful!\n"
            << "  Output directory: " << out.string() << "\n"
            << "  WASI version: " << registry::wasi_version_text(a.wasi_version) << "\n"
            << "  Artifact type: " << a.artifact_type << "\n"
            << "  Manifest digest: " << a.manifest_digest << "\n"
            << "  WASM layer digest: " << a.wasm_layer_digest << "\n"
            << "  WASM size: " << a.wasm_size << " bytes" << std::endl;
  co_return core::ok();
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_first(const char* a, const char* b) {
  if (auto v = env_value(a)) return v;
  return env_value(b);
}

core::Task<core::Status> run_wasm_push(const WasmPushArgs& args, const Cli& cli) {
  KORVAN_INFO(kLog, "Pushing WASM to registry",
              {{"wasm_file", args.wasm_file.string()}, {"reference", args.reference}});
  std::string module_name = artifact_module_name(args.reference);
  std::cout << "Preparing WASM artifact for push...\n"
            << "  Input: " << args.wasm_file.string() << "\n"
            << "  Reference: " << args.reference << std::endl;
  registry::WasmExportConfig config{args.wasm_file, module_name, {}, std::nullopt};
  auto artifact = co_await registry::export_wasm_as_oci(config);
  if (!artifact) co_return std::move(artifact).error().with_context("Failed to prepare WASM artifact");
  std::cout << "  WASI version: " << registry::wasi_version_text(artifact->wasi_version) << "\n"
            << "  Artifact type: " << artifact->artifact_type << "\n"
            << "  WASM size: " << artifact->wasm_size << " bytes" << std::endl;

  auto creds = registry::RegistryCredentials::anonymous();
  if (args.username && args.password) {
    creds = registry::RegistryCredentials::basic(*args.username, *args.password);
    std::cout << "  Auth: Basic (username provided)" << std::endl;
  } else if (args.username) {
    auto password = env_first("KORVAN_REGISTRY_PASSWORD", "REGISTRY_PASSWORD");
    if (!password) {
      co_return core::Error::make("environment variable not found: REGISTRY_PASSWORD")
          .with_context("Password not provided. Use --password or set KORVAN_REGISTRY_PASSWORD env var");
    }
    creds = registry::RegistryCredentials::basic(*args.username, core::Secret(*password));
    std::cout << "  Auth: Basic (password from env)" << std::endl;
  } else if (args.password) {
    co_return core::Error::make("Password provided without username");
  } else {
    auto user = env_first("KORVAN_REGISTRY_USERNAME", "REGISTRY_USERNAME");
    auto password = env_first("KORVAN_REGISTRY_PASSWORD", "REGISTRY_PASSWORD");
    if (user && password) {
      creds = registry::RegistryCredentials::basic(*user, core::Secret(*password));
      std::cout << "  Auth: Basic (from env)" << std::endl;
    } else {
      std::cout << "  Auth: Anonymous" << std::endl;
    }
  }
  auto cache_dir = make_dirs(cli.state_dir / "cache");
  if (!cache_dir) co_return std::move(cache_dir).error().with_context("Failed to create cache directory");
  std::cout << "\nPushing to registry..." << std::endl;
  auto pushed = co_await registry::push_wasm(args.reference, *artifact, std::move(creds));
  if (!pushed) co_return std::move(pushed).error().with_context("Failed to push WASM to registry");
  std::cout << "\nPush successful!\n"
            << "  Reference: " << pushed->reference << "\n"
            << "  Manifest digest: " << pushed->manifest_digest << "\n"
            << "  Blobs pushed: " << pushed->blobs_pushed.size() << "\n";
  for (const auto& d : pushed->blobs_pushed) std::cout << "    - " << d << "\n";
  std::cout << std::flush;
  co_return core::ok();
}

}  // namespace

std::string artifact_module_name(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash != std::string_view::npos) text = text.substr(slash + 1);
  text = text.substr(0, text.find(':'));
  text = text.substr(0, text.find('@'));
  return std::string(text);
}

std::string wasm_layout_index_json(std::string_view name, std::string_view manifest_digest,
                                   std::uint64_t manifest_size) {
  auto q = [](std::string_view s) { return core::JsonValue::string(std::string(s)).dump(); };
  return "{\n  \"manifests\": [\n    {\n      \"annotations\": {\n        \"org.opencontainers.image.ref.name\": " +
         q(name) + "\n      },\n      \"digest\": " + q(manifest_digest) +
         ",\n      \"mediaType\": \"application/vnd.oci.image.manifest.v1+json\",\n      \"size\": " +
         std::to_string(manifest_size) +
         "\n    }\n  ],\n  \"mediaType\": \"application/vnd.oci.image.index.v1+json\",\n  \"schemaVersion\": 2\n}";
}

core::Task<core::Status> run_wasm(const WasmCommands& args, const Cli& cli) {
  if (const auto* e = std::get_if<WasmExportArgs>(&args)) co_return co_await run_wasm_export(*e);
  if (const auto* p = std::get_if<WasmPushArgs>(&args)) co_return co_await run_wasm_push(*p, cli);
  co_return not_available(command_path(Commands(args)));
}

}  // namespace korvan::cli
