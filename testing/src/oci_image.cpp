#include "testing/src/oci_image.hpp"

#include <cstring>
#include <random>
#include <stdexcept>

#include "core/src/sha256.hpp"
#include "testing/src/support.hpp"

namespace korvan::testing {

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quote(items[i]);
  return out + "]";
}

std::string descriptor_json(const OciDescriptor& d) {
  return "{\"mediaType\":" + quote(d.media_type) + ",\"digest\":" + quote(d.digest) +
         ",\"size\":" + std::to_string(d.size) + "}";
}

}  // namespace

OciLayoutBuilder::OciLayoutBuilder(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_ / "blobs" / "sha256");
  write_file(dir_ / "oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
  write_index_json();
}

OciDescriptor OciLayoutBuilder::add_blob(const std::string& content, const std::string& media_type) {
  OciDescriptor d{media_type, core::sha256_digest(content), static_cast<std::int64_t>(content.size())};
  write_file(dir_ / "blobs" / "sha256" / d.digest.substr(7), content);
  return d;
}

OciDescriptor OciLayoutBuilder::add_layer_from_dir(const fs::path& root, LayerCompression compression) {
  const bool zstd = compression == LayerCompression::Zstd;
  fs::path tmp = dir_ / "layer.tar.tmp";
  auto r = run_command({"tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--mtime=@0",
                        zstd ? "--use-compress-program=zstd -q -3 --check" : "--use-compress-program=gzip -n",
                        "-C", root.string(), "-cf", tmp.string(), "."});
  if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
  std::string content = read_file(tmp);
  fs::remove(tmp);
  return add_blob(content, zstd ? kOciLayerZstdType : kOciLayerGzipType);
}

OciDescriptor OciLayoutBuilder::add_image(const std::vector<OciDescriptor>& layers,
                                          const OciImageConfig& config, const std::string& os,
                                          const std::string& arch) {
  // diff_ids name the uncompressed layers; the tests' registry never checks
  // them, so the compressed digests stand in.
  std::vector<std::string> diff_ids;
  for (const auto& l : layers) diff_ids.push_back(l.digest);
  std::string cfg = "{\"architecture\":" + quote(arch) + ",\"os\":" + quote(os) + ",\"config\":{";
  std::vector<std::string> members;
  if (!config.entrypoint.empty()) members.push_back("\"Entrypoint\":" + string_array(config.entrypoint));
  if (!config.cmd.empty()) members.push_back("\"Cmd\":" + string_array(config.cmd));
  if (!config.env.empty()) members.push_back("\"Env\":" + string_array(config.env));
  if (!config.working_dir.empty()) members.push_back("\"WorkingDir\":" + quote(config.working_dir));
  if (!config.user.empty()) members.push_back("\"User\":" + quote(config.user));
  for (size_t i = 0; i < members.size(); ++i) cfg += (i ? "," : "") + members[i];
  cfg += "},\"rootfs\":{\"type\":\"layers\",\"diff_ids\":" + string_array(diff_ids) + "}}";
  OciDescriptor config_desc = add_blob(cfg, kOciConfigType);

  std::string manifest = "{\"schemaVersion\":2,\"mediaType\":" + quote(kOciManifestType) +
                         ",\"config\":" + descriptor_json(config_desc) + ",\"layers\":[";
  for (size_t i = 0; i < layers.size(); ++i) manifest += (i ? "," : "") + descriptor_json(layers[i]);
  manifest += "]}";
  return add_blob(manifest, kOciManifestType);
}

OciDescriptor OciLayoutBuilder::add_index(
    const std::vector<std::pair<OciDescriptor, std::pair<std::string, std::string>>>& entries) {
  std::string index = "{\"schemaVersion\":2,\"mediaType\":" + quote(kOciIndexType) + ",\"manifests\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [desc, platform] = entries[i];
    std::string entry = descriptor_json(desc);
    if (!platform.first.empty()) {
      entry.pop_back();
      entry += ",\"platform\":{\"architecture\":" + quote(platform.second) +
               ",\"os\":" + quote(platform.first) + "}}";
    }
    index += (i ? "," : "") + entry;
  }
  index += "]}";
  return add_blob(index, kOciIndexType);
}

void OciLayoutBuilder::tag(const std::string& tag, const OciDescriptor& target) {
  std::erase_if(tags_, [&](const auto& t) { return t.first == tag; });
  tags_.emplace_back(tag, target);
  write_index_json();
}

void OciLayoutBuilder::write_index_json() {
  std::string index = "{\"schemaVersion\":2,\"manifests\":[";
  for (size_t i = 0; i < tags_.size(); ++i) {
    std::string entry = descriptor_json(tags_[i].second);
    entry.pop_back();
    entry += ",\"annotations\":{\"org.opencontainers.image.ref.name\":" + quote(tags_[i].first) + "}}";
    index += (i ? "," : "") + entry;
  }
  index += "]}";
  write_file(dir_ / "index.json", index);
}

std::optional<fs::path> busybox_binary() {
  for (const char* p : {"/bin/busybox", "/usr/bin/busybox"}) {
    if (fs::exists(p)) return fs::path(p);
  }
  return std::nullopt;
}

OciDescriptor build_busybox_image(const fs::path& dir, const std::string& tag, std::size_t filler_layers,
                                  std::size_t filler_bytes) {
  auto busybox = busybox_binary();
  if (!busybox) throw std::runtime_error("busybox-static is not installed");
  TempDir scratch;
  fs::path root = scratch.path() / "rootfs";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "etc");
  fs::create_directories(root / "tmp");
  fs::copy_file(*busybox, root / "bin" / "busybox");
  fs::permissions(root / "bin" / "busybox", fs::perms(0755));
  for (const char* applet : {"sh", "ls", "cat", "echo", "sleep", "true", "false", "env", "id",
                             "mkdir", "rm", "touch", "wget", "nc", "ps", "hostname", "printenv"}) {
    fs::create_symlink("busybox", root / "bin" / applet);
  }
  write_file(root / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  write_file(root / "etc" / "group", "root:x:0:\n");
  OciLayoutBuilder builder(dir);
  std::vector<OciDescriptor> layers = {builder.add_layer_from_dir(root)};
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < filler_layers; ++i) {
    fs::path filler = scratch.path() / ("filler" + std::to_string(i));
    fs::create_directories(filler);
    std::string bytes(filler_bytes / 8 * 8 + 8, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
    bytes.resize(filler_bytes);
    write_file(filler / ("filler" + std::to_string(i)), bytes);
    layers.push_back(builder.add_layer_from_dir(filler));
  }
  OciImageConfig config;
  config.cmd = {"/bin/sh"};
  config.env = {"PATH=/bin"};
  OciDescriptor manifest = builder.add_image(layers, config);
  builder.tag(tag, manifest);
  return manifest;
}

}  // namespace korvan::testing
