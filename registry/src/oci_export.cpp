#include "registry/src/oci_export.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <set>
#include <vector>

#include "core/src/held_temp.hpp"
#include "core/src/process.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/manifest.hpp"
#include "registry/src/tar_writer.hpp"

namespace korvan::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvan_registry::oci_export";
constexpr size_t kChunk = 1 << 20;
// oci-layout, index.json and manifests are small documents; anything larger
// in an archive is refused rather than read into memory.
constexpr std::uint64_t kMaxDocument = kMaxManifestSize;

using core::Error;
using core::Result;
using core::Status;
using core::Task;

struct Descriptor {
  std::string media_type;
  std::string digest;
  std::uint64_t size = 0;
  std::optional<std::vector<std::string>> urls;
  std::optional<std::map<std::string, std::string>> annotations;
};

struct Layout {
  std::string image_layout_version;
};

struct Index {
  std::uint32_t schema_version = 0;
  std::optional<std::string> media_type;
  std::vector<Descriptor> manifests;
  std::optional<std::map<std::string, std::string>> annotations;
};

struct Manifest {
  std::uint32_t schema_version = 0;
  std::optional<std::string> media_type;
  std::optional<Descriptor> config;
  std::optional<std::vector<Descriptor>> layers;
  std::optional<std::map<std::string, std::string>> annotations;
};

const core::JsonRecord<Descriptor>& descriptor_record() {
  static const core::JsonRecord<Descriptor> record(
      "struct OciDescriptor",
      {
          core::json_required("mediaType", &Descriptor::media_type),
          core::json_required("digest", &Descriptor::digest),
          core::json_required("size", &Descriptor::size),
          core::json_optional_field("urls", &Descriptor::urls),
          core::json_optional_field("annotations", &Descriptor::annotations),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

auto read_descriptor = [](core::JsonSource& s) { return descriptor_record().read(s); };

const core::JsonRecord<Layout>& layout_record() {
  static const core::JsonRecord<Layout> record(
      "struct OciLayout", {core::json_required("imageLayoutVersion", &Layout::image_layout_version)},
      core::JsonUnknownKeys::Skip);
  return record;
}

const core::JsonRecord<Index>& index_record() {
  static const core::JsonRecord<Index> record(
      "struct OciIndex",
      {
          core::json_required("schemaVersion", &Index::schema_version),
          core::json_optional_field("mediaType", &Index::media_type),
          core::json_required("manifests", &Index::manifests, core::json_list(read_descriptor)),
          core::json_optional_field("annotations", &Index::annotations),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

const core::JsonRecord<Manifest>& manifest_record() {
  static const core::JsonRecord<Manifest> record(
      "struct OciManifest",
      {
          core::json_required("schemaVersion", &Manifest::schema_version),
          core::json_optional_field("mediaType", &Manifest::media_type),
          core::json_optional_field("config", &Manifest::config, core::json_optional(read_descriptor)),
          core::json_optional_field("layers", &Manifest::layers,
                                    core::json_optional(core::json_list(read_descriptor))),
          core::json_optional_field("annotations", &Manifest::annotations),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

template <class T>
Result<T> parse_doc(const core::JsonRecord<T>& record, std::string_view text) {
  auto parsed = core::json_read_text(text, record.reader());
  if (!parsed) return parsed.error().to_error();
  return std::move(parsed).value();
}

std::string json_quote(std::string_view s) { return core::JsonValue::string(std::string(s)).dump(); }

bool is_sha256_hex(std::string_view hex) {
  return hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string layout_json() { return "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}"; }

std::string index_json(std::string_view media_type, std::string_view digest, std::uint64_t size,
                       const std::optional<std::string>& ref_name) {
  std::string out = "{\n  \"schemaVersion\": 2,\n  \"mediaType\": " + json_quote(kOciIndexMediaType) +
                    ",\n  \"manifests\": [\n    {\n      \"mediaType\": " + json_quote(media_type) +
                    ",\n      \"digest\": " + json_quote(digest) + ",\n      \"size\": " + std::to_string(size);
  if (ref_name) {
    out += ",\n      \"annotations\": {\n        " + json_quote(kRefNameAnnotation) + ": " + json_quote(*ref_name) +
           "\n      }";
  }
  out += "\n    }\n  ]\n}";
  return out;
}

struct ExportRef {
  std::string name;
  std::string reference;  // a tag, or "sha256:<hex>"
};

Result<ExportRef> parse_export_reference(std::string_view image) {
  auto split = split_store_reference(image);
  if (image.find('@') != std::string_view::npos) {
    const std::string& digest = split.reference;
    if (digest.substr(0, 7) != "sha256:") {
      return ExportError::invalid_reference("digest must start with sha256: in '" + std::string(image) + "'");
    }
    // The digest names a file in the store: nothing but its own form may pass.
    if (!core::is_sha256_digest(digest)) {
      return ExportError::invalid_reference("digest must be sha256: and 64 lowercase hex digits in '" +
                                            std::string(image) + "'");
    }
  }
  if (split.name.empty()) return ExportError::invalid_reference("empty image name in '" + std::string(image) + "'");
  return ExportRef{std::move(split.name), std::move(split.reference)};
}

using Fd = core::UniqueFd;

// A file removed on scope exit unless kept.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// An export writes "<output>.tmp.XXXXXX" beside its output and renames it
// into place when complete; the file is under an exclusive lock (flock) of
// the export for as long as it is written. A killed export leaves its file
// behind, unlocked: the next export to the same output removes it.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kTempSuffix = 6;  // create_held_temp's XXXXXX

bool is_temp_of(std::string_view name, std::string_view output_name) {
  if (!name.starts_with(output_name)) return false;
  std::string_view rest = name.substr(output_name.size());
  if (!rest.starts_with(kTempInfix) || rest.size() != kTempInfix.size() + kTempSuffix) return false;
  return std::all_of(rest.begin() + kTempInfix.size(), rest.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Whether the file begins the way an export to this output begins: empty
// (killed before its first write), a tar stream whose first member is
// "oci-layout", or a gzip stream. A file of the same name that holds
// anything else is not ours and stays.
bool begins_like_export(int fd, bool gzip) {
  static constexpr char kTar[] = "oci-layout";  // with its NUL: the member name's end
  static constexpr unsigned char kGzip[] = {0x1f, 0x8b};
  char head[sizeof kTar];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return false;
  const std::size_t got = static_cast<std::size_t>(n);
  if (gzip) return std::memcmp(head, kGzip, std::min(got, sizeof kGzip)) == 0;
  return std::memcmp(head, kTar, got) == 0;
}

fs::path dir_of(const fs::path& output) { return output.has_parent_path() ? output.parent_path() : fs::path("."); }

// Removes the temporary files that killed exports to `output` left: ours by
// name and content, owned by this user, and held by no living export.
void sweep_abandoned_exports(const fs::path& output, bool gzip) {
  const std::string output_name = output.filename().string();
  const core::AbandonedTemps exports{
      core::TempKind::File,
      [&output_name](const fs::path& path) { return is_temp_of(path.filename().string(), output_name); },
      [gzip](int fd) { return begins_like_export(fd, gzip); }};
  for (const auto& removed : core::remove_abandoned_temps(dir_of(output), exports))
    KORVAN_INFO(kLog, "removed the temporary file of an interrupted export", {{"path", removed.string()}});
}

// Creates and locks a fresh temporary file for `output`, 0600.
Result<std::pair<Fd, std::string>> create_export_temp(const fs::path& output) {
  auto held = core::create_held_temp(output.has_parent_path() ? output.parent_path() : fs::path(),
                                     output.filename().string() + std::string(kTempInfix), core::TempKind::File, 0600);
  if (!held) return ExportError::io(std::move(held).error());
  return std::pair{std::move(held->fd), held->path.string()};
}

// Copies one stored blob into the archive, hashing as it goes; a stored file
// whose bytes no longer match its name fails like the store's own check.
Status copy_blob(const LocalRegistry& registry, TarWriter& tar, const std::string& digest) {
  auto file = registry.stored_blob_file(digest);
  if (!file) return ExportError::registry(file.error().message());
  // Never through a link, and only a regular file of this user's: nothing
  // another user points the store at is read into the archive.
  auto opened = core::open_stored_file(*file);
  if (!opened) return ExportError::registry(opened.error().flat());
  Fd fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ExportError::io(io_error("failed to stat " + file->string(), errno));
  auto begun = tar.begin_entry("blobs/sha256/" + core::digest_hex(digest), static_cast<std::uint64_t>(st.st_size));
  if (!begun) return ExportError::io(std::move(begun).error());
  core::Sha256 hash;
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min<std::uint64_t>(buf.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ExportError::io(io_error("failed to read " + file->string(), errno));
    if (n == 0) return ExportError::io(core::Error::make("blob file shrank while read: " + file->string()));
    hash.update(buf.data(), static_cast<size_t>(n));
    auto written = tar.write_data(std::span<const std::uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!written) return ExportError::io(std::move(written).error());
    left -= static_cast<std::uint64_t>(n);
  }
  std::string computed = hash.finish_digest();
  if (computed != digest) {
    return ExportError::registry(
        LocalRegistryError::cache(CacheError::corrupted("blob integrity check failed: expected " + digest +
                                                        ", got " + computed))
            .message());
  }
  auto ended = tar.end_entry();
  if (!ended) return ExportError::io(std::move(ended).error());
  return core::ok();
}

Result<ExportResult> write_export(const LocalRegistry& registry, const ExportRef& ref, const Bytes& manifest_bytes,
                                  const fs::path& output) {
  std::string digest = compute_sha256_digest(ByteView(manifest_bytes));
  std::string_view manifest_text(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size());
  auto manifest = parse_doc(manifest_record(), manifest_text);
  if (!manifest) return ExportError::serialization(std::move(manifest).error());

  std::vector<std::string> blobs;
  if (manifest->config) blobs.push_back(manifest->config->digest);
  std::uint64_t layers = manifest->layers ? manifest->layers->size() : 0;
  if (manifest->layers) {
    for (const auto& layer : *manifest->layers) blobs.push_back(layer.digest);
  }
  std::optional<std::string> ref_name;
  if (!core::is_sha256_digest(ref.reference) && ref.reference.rfind("sha256:", 0) != 0) {
    ref_name = ref.name + ":" + ref.reference;
  }
  std::string index = index_json(manifest->media_type.value_or(std::string(kOciManifestMediaType)), digest,
                                 manifest_bytes.size(), ref_name);
  bool gzip = ends_with(output.string(), ".gz") || ends_with(output.string(), ".tgz");

  sweep_abandoned_exports(output, gzip);
  auto created = create_export_temp(output);
  if (!created) return std::move(created).error();
  auto& [fd, pattern] = *created;
  TempFile temp{pattern};
  // The file stays 0600 (as it was made, whatever the umask) until it is
  // complete and every blob in it checked: no one else can read it while it
  // is written, nor a failed one.
  auto tar = TarWriter::create(fd.get(), gzip);
  if (!tar) return ExportError::io(std::move(tar).error());
  auto fail_io = [](Status s) -> Status { return s ? std::move(s) : ExportError::io(std::move(s).error()); };
  KORVAN_TRY(fail_io((*tar)->append("oci-layout", as_bytes(layout_json()))));
  KORVAN_TRY(fail_io((*tar)->append("index.json", as_bytes(index))));
  for (const auto& blob : blobs) KORVAN_TRY(copy_blob(registry, **tar, blob));
  KORVAN_TRY(fail_io((*tar)->append("blobs/sha256/" + core::digest_hex(digest), ByteView(manifest_bytes))));
  KORVAN_TRY(fail_io((*tar)->finish()));
  if (::fsync(fd.get()) != 0) return ExportError::io(io_error("failed to write " + pattern, errno));
  if (::fchmod(fd.get(), 0644) != 0) return ExportError::io(io_error("failed to set the mode of " + pattern, errno));
  if (::close(fd.release()) != 0) return ExportError::io(io_error("failed to write " + pattern, errno));
  if (::rename(pattern.c_str(), output.c_str()) != 0) {
    return ExportError::io(io_error("failed to write " + output.string(), errno));
  }
  temp.keep = true;
  return ExportResult{digest, output, (*tar)->bytes_out(), layers};
}

// --- import --------------------------------------------------------------

struct StagedBlob {
  fs::path file;
  std::uint64_t size = 0;
  std::string digest;  // of the content as read
};

struct ArchiveContent {
  std::optional<std::string> layout;
  std::optional<std::string> index;
  std::map<std::string, StagedBlob> blobs;  // by hex name
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool unsafe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

Error archive_failure(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  int err = archive_errno(a);
  std::string said = text ? text : "unknown archive error";
  std::string lower = said;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // libarchive reports an archive that ends early with a format error code
  // that reads as an unrelated system error; say what happened instead.
  if (lower.find("truncated") != std::string::npos || lower.find("premature end") != std::string::npos ||
      lower.find("unexpected end") != std::string::npos) {
    return ImportError::invalid_layout("the archive is truncated (" + std::string(what) + ")");
  }
  std::string message = std::string(what) + ": " + said;
  // libarchive reports its own format and usage faults as EILSEQ and EINVAL
  // (its private ARCHIVE_ERRNO_FILE_FORMAT and ARCHIVE_ERRNO_PROGRAMMER on
  // Linux): those are not the system's errors.
  bool system_error = err > 0 && err != EILSEQ && err != EINVAL;
  return ImportError::io(system_error ? io_error(message, err) : core::Error::make(message));
}

// The blobs an image references, once the index and its manifest are known.
std::optional<std::set<std::string>> referenced_blobs(const ArchiveContent& content);

Result<ArchiveContent> read_archive(const fs::path& input, const fs::path& staging, const ImportLimits& limits) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), input.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archive_failure(a.get(), "failed to open " + input.string());
  }
  ArchiveContent content;
  std::vector<std::uint8_t> buf(kChunk);
  archive_entry* entry = nullptr;
  std::uint64_t staged_bytes = 0;
  // Hex names of the blobs the image needs; unknown until the index and the
  // manifest it names have both been read.
  std::optional<std::set<std::string>> wanted;
  while (true) {
    if (!wanted) wanted = referenced_blobs(content);
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archive_failure(a.get(), "failed to read archive");
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (unsafe_name(name)) {
      return ImportError::invalid_layout("unsafe entry name in archive: " + json_quote(name));
    }
    bool is_doc = name == "oci-layout" || name == "index.json";
    std::string_view blob_prefix = "blobs/sha256/";
    bool is_blob = name.rfind(blob_prefix, 0) == 0 && is_sha256_hex(std::string_view(name).substr(blob_prefix.size()));
    bool unwanted = is_blob && wanted && !wanted->count(name.substr(blob_prefix.size()));
    if ((!is_doc && !is_blob) || unwanted) {
      if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return archive_failure(a.get(), "failed to read archive");
      continue;
    }
    if (is_blob && content.blobs.size() >= limits.max_blobs) {
      return ImportError::invalid_layout("the archive holds more than " + std::to_string(limits.max_blobs) +
                                         " blobs");
    }
    std::string text;
    Fd out;
    core::Sha256 hash;
    std::uint64_t size = 0;
    fs::path file;
    if (is_blob) {
      file = staging / name.substr(blob_prefix.size());
      out = Fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (out.get() < 0) return ImportError::io(io_error("failed to create " + file.string(), errno));
    }
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return archive_failure(a.get(), "failed to read archive entry " + name);
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
      if (is_doc) {
        if (size > kMaxDocument) {
          return ImportError::invalid_layout(name + " is larger than " + std::to_string(kMaxDocument) + " bytes");
        }
        text.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        continue;
      }
      staged_bytes += static_cast<std::uint64_t>(n);
      if (staged_bytes > limits.max_staged_bytes) {
        return ImportError::invalid_layout("the archive's blobs exceed " + std::to_string(limits.max_staged_bytes) +
                                           " bytes");
      }
      hash.update(buf.data(), static_cast<size_t>(n));
      const std::uint8_t* p = buf.data();
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out.get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return ImportError::io(io_error("failed to write " + file.string(), errno));
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    if (is_doc) {
      (name == "oci-layout" ? content.layout : content.index) = std::move(text);
    } else {
      if (::close(out.release()) != 0) return ImportError::io(io_error("failed to write " + file.string(), errno));
      content.blobs[name.substr(blob_prefix.size())] = StagedBlob{file, size, hash.finish_digest()};
    }
  }
  return content;
}

// The staged blob a descriptor names, checked against the descriptor.
Result<const StagedBlob*> find_blob(const ArchiveContent& content, const Descriptor& d) {
  if (!core::is_sha256_digest(d.digest)) {
    return ImportError::invalid_layout("unsupported or malformed digest: " + json_quote(d.digest));
  }
  auto it = content.blobs.find(core::digest_hex(d.digest));
  if (it == content.blobs.end()) return ImportError::blob_not_found(d.digest);
  const StagedBlob& blob = it->second;
  if (blob.digest != d.digest || blob.size != d.size) {
    return ImportError::invalid_layout("blob " + d.digest + " does not match its descriptor: expected " +
                                       std::to_string(d.size) + " bytes with digest " + d.digest + ", got " +
                                       std::to_string(blob.size) + " bytes with digest " + blob.digest);
  }
  return &blob;
}

Result<std::string> read_small_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ImportError::io(io_error("failed to open " + path.string(), errno));
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ImportError::io(io_error("failed to read " + path.string(), errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxDocument) {
      return ImportError::invalid_layout("manifest is larger than " + std::to_string(kMaxDocument) + " bytes");
    }
  }
  return out;
}

struct CheckedImport {
  std::string digest;
  std::string manifest;
  std::optional<std::string> annotation;
  std::vector<std::pair<fs::path, std::string>> blobs;  // staged file, digest; config first
  std::uint64_t layers = 0;
};

std::optional<std::set<std::string>> referenced_blobs(const ArchiveContent& content) {
  if (!content.index) return std::nullopt;
  auto index = parse_doc(index_record(), *content.index);
  if (!index || index->manifests.empty()) return std::nullopt;
  const Descriptor& first = index->manifests.front();
  if (!core::is_sha256_digest(first.digest)) return std::nullopt;
  auto staged = content.blobs.find(core::digest_hex(first.digest));
  if (staged == content.blobs.end()) return std::nullopt;
  auto text = read_small_file(staged->second.file);
  if (!text) return std::nullopt;
  auto manifest = parse_doc(manifest_record(), *text);
  if (!manifest) return std::nullopt;
  std::set<std::string> out{core::digest_hex(first.digest)};
  if (manifest->config && core::is_sha256_digest(manifest->config->digest)) out.insert(core::digest_hex(manifest->config->digest));
  if (manifest->layers) {
    for (const auto& layer : *manifest->layers)
      if (core::is_sha256_digest(layer.digest)) out.insert(core::digest_hex(layer.digest));
  }
  return out;
}

Result<CheckedImport> check_archive(const ArchiveContent& content) {
  if (!content.layout) return ImportError::invalid_layout("missing oci-layout file");
  auto layout = parse_doc(layout_record(), *content.layout);
  if (!layout) return ImportError::serialization(std::move(layout).error());
  if (layout->image_layout_version != "1.0.0") {
    return ImportError::invalid_layout("unsupported OCI layout version: " + layout->image_layout_version);
  }
  if (!content.index) return ImportError::invalid_layout("missing index.json");
  auto index = parse_doc(index_record(), *content.index);
  if (!index) return ImportError::serialization(std::move(index).error());
  if (index->manifests.empty()) return ImportError::invalid_layout("index.json contains no manifests");
  const Descriptor& first = index->manifests.front();
  CheckedImport out;
  out.digest = first.digest;
  out.annotation = ref_name_annotation(first.annotations);
  auto manifest_blob = KORVAN_TRY(find_blob(content, first));
  out.manifest = KORVAN_TRY(read_small_file(manifest_blob->file));
  auto manifest = parse_doc(manifest_record(), out.manifest);
  if (!manifest) return ImportError::serialization(std::move(manifest).error());
  if (manifest->config) {
    auto blob = KORVAN_TRY(find_blob(content, *manifest->config));
    out.blobs.emplace_back(blob->file, blob->digest);
  }
  if (manifest->layers) {
    for (const auto& layer : *manifest->layers) {
      auto blob = KORVAN_TRY(find_blob(content, layer));
      out.blobs.emplace_back(blob->file, blob->digest);
      ++out.layers;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> ref_name_annotation(const std::optional<std::map<std::string, std::string>>& annotations) {
  if (!annotations) return std::nullopt;
  auto it = annotations->find(std::string(kRefNameAnnotation));
  if (it == annotations->end()) return std::nullopt;
  return it->second;
}

std::string short_digest(std::string_view digest) {
  // Digests are checked to be sha256 and 64 hex digits before this is used.
  return std::string(digest.substr(std::min<size_t>(7, digest.size()), 12));
}

ImportName choose_import_name(const std::optional<std::string>& tag_option,
                              const std::optional<std::string>& annotation, std::string_view digest) {
  // Both are split like any other reference (in "reg:5000/app" the colon is
  // the port's); "name@…" stores under the digest only.
  if (const auto& given = tag_option ? tag_option : annotation) {
    // Whatever follows the first "@" is not part of the name, another "@"
    // included.
    if (auto at = given->find('@'); at != std::string::npos) return {given->substr(0, at), std::nullopt};
    auto split = split_store_reference(*given);
    return {std::move(split.name), std::move(split.reference)};
  }
  return {"imported-" + short_digest(digest), std::nullopt};
}

Task<Result<ExportResult>> export_to_oci_layout(const LocalRegistry& registry, std::string image, fs::path output) {
  auto ref = parse_export_reference(image);
  if (!ref) co_return std::move(ref).error();
  auto manifest = co_await registry.get_manifest(ref->name, ref->reference);
  if (!manifest) co_return ExportError::registry(manifest.error().message());
  const ExportRef& r = *ref;
  const Bytes& m = *manifest;
  const fs::path& out = output;
  auto result = co_await core::run_blocking(
      [&registry, &r, &m, &out]() -> Result<ExportResult> { return write_export(registry, r, m, out); });
  if (!result) co_return std::move(result).error();
  KORVAN_INFO(kLog, "exported image to OCI layout",
              {{"digest", result->digest},
               {"layers", result->layers},
               {"size", result->size},
               {"output", result->output.string()}});
  co_return std::move(result).value();
}

Task<Result<ImportResult>> import_from_oci_layout(const LocalRegistry& registry, fs::path input,
                                                  std::optional<std::string> tag, ImportLimits limits) {
  auto staging = co_await core::run_blocking([&registry] { return registry.open_blob_staging(); });
  if (!staging) co_return ImportError::registry(staging.error().message());
  const fs::path& in = input;
  const fs::path& dir = staging->dir();
  auto checked = co_await core::run_blocking([&in, &dir, &limits]() -> Result<CheckedImport> {
    auto content = KORVAN_TRY(read_archive(in, dir, limits));
    return check_archive(content);
  });
  if (!checked) co_return std::move(checked).error();
  // Everything was checked: only now does the store change.
  const CheckedImport& c = *checked;
  // The staged copies stay until the import ends: should a failed pull beside
  // it take a blob out of the store again before the manifest is recorded,
  // the store puts it back from there.
  std::vector<NeededBlob> needed;
  auto adopted = co_await core::run_blocking([&registry, &c, &needed]() -> Status {
    std::set<std::string> seen;
    for (const auto& [file, digest] : c.blobs) {
      if (!seen.insert(digest).second) continue;  // one blob named twice
      auto moved = registry.adopt_blob(file, digest, LocalRegistry::StagedCopy::Keep);
      if (!moved) return ImportError::registry(moved.error().message());
      needed.push_back({digest, file});
    }
    return core::ok();
  });
  if (!adopted) co_return std::move(adopted).error();
  ImportName chosen = choose_import_name(tag, checked->annotation, checked->digest);
  std::string reference = chosen.tag.value_or(checked->digest);
  auto stored =
      co_await registry.put_manifest(chosen.name, reference, as_bytes(checked->manifest), std::move(needed));
  if (!stored) co_return ImportError::registry(stored.error().message());
  ImportResult result{checked->digest, std::nullopt, checked->layers};
  if (chosen.tag) result.tag = chosen.name + ":" + *chosen.tag;
  KORVAN_INFO(kLog, "imported image from OCI layout",
              {{"digest", result.digest}, {"tag", result.tag.value_or("")}, {"layers", result.layers}});
  co_return result;
}

}  // namespace korvan::registry
