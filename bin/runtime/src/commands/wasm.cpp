#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/sha256.hpp"
#include "core/src/state_dir.hpp"
#include "core/src/trusted_path.hpp"
#include "bin/runtime/src/commands/wasm_export_command.hpp"
#include "bin/runtime/src/commands/wasm_inspect.hpp"
#include "builder/src/wasm/build.hpp"
#include "core/src/process.hpp"
#include "bin/runtime/src/errors.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/wasm_export.hpp"
#include "core/src/utf8.hpp"
#include "registry/src/wasm_push.hpp"

namespace korvan::cli {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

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

// A variable counts as found when it is set and its value is valid UTF-8; an
// empty value is found.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::is_valid_utf8(v)) return std::nullopt;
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
  // In a state directory made and checked as every command makes it.
  core::Status cache_dir = core::ok();
  if (auto opened = core::open_state_dir(cli.state_dir, core::StateDirAccess::Create); !opened)
    cache_dir = std::move(opened).error();
  else
    cache_dir = core::ensure_trusted_dir(cli.state_dir / "cache", 0700);
  if (!cache_dir) co_return std::move(cache_dir).error().with_context("Failed to create cache directory");
  // Each push runs on a fresh client over an in-memory cache: nothing is kept
  // between runs.
  const registry::RegistryClient client = registry::make_push_client();
  std::cout << "\nPushing to registry..." << std::endl;
  auto pushed = co_await registry::push_wasm(client, args.reference, *artifact, creds);
  if (!pushed) co_return std::move(pushed).error().with_context("Failed to push WASM to registry");
  std::cout << "\nPush successful!\n"
            << "  Reference: " << pushed->reference << "\n"
            << "  Manifest digest: " << pushed->manifest_digest << "\n"
            << "  Blobs pushed: " << pushed->blobs_pushed.size() << "\n";
  for (const auto& d : pushed->blobs_pushed) std::cout << "    - " << d << "\n";
  std::cout << std::flush;
  co_return core::ok();
}


// --- build ---------------------------------------------------------------------

core::Task<void> wait_for_signal(asio::signal_set& signals) {
  auto [ec, signo] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)signo;
}

// Runs the build until it ends or Ctrl+C (SIGINT) or SIGTERM arrives. The
// toolchain runs in a process group of its own, which the terminal's Ctrl+C
// does not reach: cancelling the build is what kills it (and everything it
// started) before this command returns.
core::Task<std::optional<core::Result<builder::WasmBuildResult>>> build_until_interrupted(
    fs::path context, builder::WasmBuildConfig config) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  signals.add(SIGTERM, ec);
  auto first = co_await (builder::build_wasm(std::move(context), std::move(config)) || wait_for_signal(signals));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

core::Task<core::Status> run_wasm_build(const WasmBuildArgs& args) {
  if (args.language) {
    KORVAN_INFO(kLog, "Building WASM",
                {{"context", args.context.string()}, {"language", *args.language}, {"target", args.target},
                 {"optimize", args.optimize}});
  } else {
    KORVAN_INFO(kLog, "Building WASM",
                {{"context", args.context.string()}, {"target", args.target}, {"optimize", args.optimize}});
  }
  auto target = builder::parse_wasi_target(args.target);
  if (!target)
    co_return core::Error::make("Invalid WASI target '" + args.target +
                                "'. Valid options: preview1, preview2, wasip1, wasip2, p1, p2");
  std::optional<builder::WasmLanguage> language;
  if (args.language) {
    language = builder::parse_wasm_language(*args.language);
    if (!language)
      co_return core::Error::make("Unknown language '" + *args.language +
                                  "'. Supported: rust, rust-component, go, python, typescript, assemblyscript, c, zig");
  }
  std::cout << "Building WASM from " << args.context.string() << "...\n"
            << "  Target: " << builder::wasi_target_display(*target) << "\n"
            << "  Language: " << (language ? builder::wasm_language_display(*language) : "auto-detect") << "\n"
            << "  Mode: " << (args.optimize ? "release (optimized)" : "debug") << std::endl;

  builder::WasmBuildConfig config{language, *target, args.optimize, args.wit, args.output};
  auto outcome = co_await core::on_own_strand(build_until_interrupted(args.context, std::move(config)));
  if (!outcome) co_return core::Error::make("Build interrupted").with_context("WASM build failed");
  auto built = std::move(*outcome);
  if (!built) co_return std::move(built).error().with_context("WASM build failed");
  // The target the output really has: some toolchains (C and C++ through
  // wasm32-wasi) make a preview 1 module whatever was asked for.
  builder::WasiTarget produced = built->target;
  const fs::path& output = built->wasm_path;
  auto bytes = co_await core::run_blocking([&output] { return read_wasm_file_bytes(output); });
  if (bytes) {
    if (auto info = inspect_wasm_binary(*bytes))
      produced = info->is_component ? builder::WasiTarget::Preview2 : builder::WasiTarget::Preview1;
  }
  if (produced != built->target)
    KORVAN_WARN(kLog, "The toolchain built another WASI target than the one asked for",
                {{"requested", std::string(builder::wasi_target_display(built->target))},
                 {"produced", std::string(builder::wasi_target_display(produced))}});
  std::cout << "\nBuild successful!\n"
            << "  Output: " << built->wasm_path.string() << "\n"
            << "  Language: " << builder::wasm_language_display(built->language) << "\n"
            << "  Target: " << builder::wasi_target_display(produced) << "\n"
            << "  Size: " << built->size << " bytes" << std::endl;
  co_return core::ok();
}

// --- validate and info ------------------------------------------------------------

core::Task<core::Result<std::vector<std::uint8_t>>> read_wasm_file(const fs::path& path) {
  // The closure captures by reference: g++ 12 destroys a by-value capture
  // of a temporary closure twice across the co_await.
  auto bytes = co_await core::run_blocking([&path] { return read_wasm_file_bytes(path); });
  if (!bytes) co_return std::move(bytes).error().with_context("Failed to read file: " + path.string());
  co_return bytes;
}

std::string hex_byte(std::uint8_t b) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

core::Task<core::Status> run_wasm_validate(const WasmValidateArgs& args) {
  KORVAN_INFO(kLog, "Validating WASM binary", {{"wasm_file", args.wasm_file.string()}});
  std::cout << "Validating WASM binary: " << args.wasm_file.string() << std::endl;
  auto read = co_await read_wasm_file(args.wasm_file);
  const auto bytes = KORVAN_CO_TRY(std::move(read));
  static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6d};
  if (bytes.size() < 4 || !std::equal(kMagic, kMagic + 4, bytes.begin())) {
    std::cout << "\nValidation FAILED!\n"
              << "  Error: Not a valid WASM binary (invalid magic bytes)\n"
              << "  Expected: \\0asm (0x00, 0x61, 0x73, 0x6d)\n";
    if (bytes.size() >= 4)
      std::cout << "  Got: " << hex_byte(bytes[0]) << " " << hex_byte(bytes[1]) << " " << hex_byte(bytes[2]) << " "
                << hex_byte(bytes[3]) << "\n";
    else
      std::cout << "  Got: file too short (" << bytes.size() << " bytes)\n";
    std::cout << std::flush;
    co_return core::Error::make("Invalid WASM binary");
  }
  auto info = inspect_wasm_binary(bytes);
  if (!info) {
    const std::string text = info.error().message();
    std::cout << "\nValidation FAILED!\n  Error: " << text << std::endl;
    co_return core::Error::make("Invalid WASM binary: " + text);
  }
  std::cout << "\nValidation PASSED!\n"
            << "  WASI version: " << registry::wasi_version_text(info->wasi_version) << "\n"
            << "  Type: " << (info->is_component ? "Component (WASIp2)" : "Core Module (WASIp1)") << "\n"
            << "  Binary version: " << info->version << "\n"
            << "  Size: " << info->size << " bytes" << std::endl;
  co_return core::ok();
}

std::string_view target_triple_of(registry::WasiVersion v) {
  switch (v) {
    case registry::WasiVersion::Preview1: return "wasm32-wasip1";
    case registry::WasiVersion::Preview2: return "wasm32-wasip2";
    case registry::WasiVersion::Unknown: break;
  }
  return "wasm32-wasi";
}

core::Task<core::Status> run_wasm_info(const WasmInfoArgs& args) {
  KORVAN_INFO(kLog, "Getting WASM info", {{"wasm_file", args.wasm_file.string()}});
  auto read = co_await read_wasm_file(args.wasm_file);
  const auto bytes = KORVAN_CO_TRY(std::move(read));
  auto info = inspect_wasm_binary(bytes);
  if (!info) co_return std::move(info).error().with_context("Failed to parse WASM binary: " + args.wasm_file.string());
  char kib[64];
  std::snprintf(kib, sizeof kib, "%.2f", static_cast<double>(info->size) / 1024.0);
  std::cout << "WASM Binary Information\n"
            << "=======================\n\n"
            << "File: " << args.wasm_file.string() << "\n"
            << "Size: " << info->size << " bytes (" << kib << " KB)\n\n"
            << "Format:\n"
            << "  Type: " << (info->is_component ? "Component Model (WASIp2)" : "Core Module (WASIp1)") << "\n"
            << "  WASI Version: " << registry::wasi_version_text(info->wasi_version) << "\n"
            << "  Binary Version: " << info->version << "\n\n"
            << "OCI Artifact:\n"
            << "  Media Type: "
            << (info->is_component ? registry::kWasmComponentArtifactType : registry::kWasmModuleArtifactType) << "\n"
            << "  Target Triple: " << target_triple_of(info->wasi_version) << std::endl;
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
  if (const auto* b = std::get_if<WasmBuildArgs>(&args)) co_return co_await run_wasm_build(*b);
  if (const auto* e = std::get_if<WasmExportArgs>(&args)) co_return co_await run_wasm_export(*e);
  if (const auto* p = std::get_if<WasmPushArgs>(&args)) co_return co_await run_wasm_push(*p, cli);
  if (const auto* v = std::get_if<WasmValidateArgs>(&args)) co_return co_await run_wasm_validate(*v);
  co_return co_await run_wasm_info(std::get<WasmInfoArgs>(args));
}

}  // namespace korvan::cli
