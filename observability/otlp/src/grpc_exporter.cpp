#include "observability/otlp/src/grpc_exporter.hpp"

#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/src/shared_library.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/otlp/src/grpc_module.hpp"

namespace korvan::obs::otlp {

namespace {

core::Error endpoint_error(std::string_view url, std::string_view reason) {
  return core::Error::make("invalid OTLP endpoint \"" + std::string(url) + "\": " +
                           std::string(reason));
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The system's CA bundle as one PEM text. gRPC would otherwise trust its own
// bundled roots, not the ones this machine's administrator manages.
core::Result<std::string> system_root_certificates() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string path = (env && *env) ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty())
    return core::Error::make("Failed to read the system CA certificates from " + path);
  return text.str();
}

// Where the gRPC module is looked for: beside the program's own file (an
// installed program), then where this build tree made it. Either is loaded
// only when it passes core::check_trusted_module: a module another user could
// change or swap would run their code in this process.
std::vector<std::string> module_candidates() {
  std::vector<std::string> out;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((self.parent_path() / grpc_module::kModuleFile).string());
#ifdef KORVAN_OTLP_MODULE_BUILD_PATH
  if (std::find(out.begin(), out.end(), KORVAN_OTLP_MODULE_BUILD_PATH) == out.end())
    out.emplace_back(KORVAN_OTLP_MODULE_BUILD_PATH);
#endif
  return out;
}

// Loads the gRPC module once per process; its open function, or why not.
struct LoadedModule {
  grpc_module::OpenFunction open = nullptr;
  std::string error;
};

const LoadedModule& grpc_module_entry() {
  static const LoadedModule loaded = [] {
    LoadedModule m;
    std::string tried;
    for (const auto& path : module_candidates()) {
      if (auto trusted = core::check_trusted_module(path); !trusted) {
        tried += (tried.empty() ? "" : "; ") + trusted.error().flat();
        continue;
      }
      // Opened with its symbols (a whole gRPC) kept to itself.
      auto module = core::SharedLibrary::open(path);
      if (!module) {
        tried += (tried.empty() ? "" : "; ") + module.error().message();
        continue;
      }
      if (!(*module)->resolve({{grpc_module::kOpenSymbol, m.open}}))
        m.error = "Failed to load the OTLP exporter module " + path + ": no entry point";
      return m;
    }
    m.error = "Failed to load the OTLP exporter module: " + tried;
    return m;
  }();
  return loaded;
}

class ModuleSpanExporter final : public SpanExporter {
 public:
  explicit ModuleSpanExporter(std::unique_ptr<grpc_module::TraceChannel> channel)
      : channel_(std::move(channel)) {}

  // SpanExporter
  core::Status export_spans(const SpanBatch& batch) override {
    std::string failure = channel_->export_spans(batch);
    if (!failure.empty()) return core::Error::make(std::move(failure));
    return core::ok();
  }
  void cancel() override { channel_->cancel(); }

 private:
  const std::unique_ptr<grpc_module::TraceChannel> channel_;
};

}  // namespace

std::string CollectorEndpoint::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

core::Result<CollectorEndpoint> parse_collector_endpoint(std::string_view url) {
  CollectorEndpoint ep;
  std::string_view rest = url;
  std::optional<std::uint16_t> default_port;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "http") {
      default_port = 80;
    } else if (scheme == "https") {
      ep.tls = true;
      default_port = 443;
    } else {
      return endpoint_error(url, "unsupported scheme \"" + scheme + "\" (use http or https)");
    }
    rest = url.substr(sep + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Checked before anything echoes the URL: user information may be a secret.
  if (authority.find('@') != std::string_view::npos)
    return core::Error::make("invalid OTLP endpoint: user information is not supported");
  if (authority.empty()) return endpoint_error(url, "no host");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return endpoint_error(url, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!is_ipv6_char(c)) return endpoint_error(url, "malformed IPv6 address");
    if (host.find(':') == std::string_view::npos)
      return endpoint_error(url, "malformed IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return endpoint_error(url, "unexpected text after the address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
      return endpoint_error(url, "an IPv6 address must be in brackets");
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host)
      if (!is_host_char(c)) return endpoint_error(url, "invalid character in the host");
  }
  if (host.empty()) return endpoint_error(url, "no host");
  ep.host = std::string(host);

  if (has_port) {
    if (port_text.empty() || port_text.size() > 5) return endpoint_error(url, "invalid port");
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return endpoint_error(url, "invalid port");
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return endpoint_error(url, "invalid port");
    ep.port = static_cast<std::uint16_t>(port);
  } else if (default_port) {
    ep.port = *default_port;
  } else {
    return endpoint_error(url, "no port (write host:port, or an http:// or https:// URL)");
  }
  return ep;
}

core::Result<SpanExporterPtr> make_grpc_exporter(GrpcExporterOptions options) {
  CollectorEndpoint ep = KORVAN_TRY(parse_collector_endpoint(options.endpoint));
  grpc_module::ChannelOptions channel;
  channel.authority = ep.authority();
  channel.target = "dns:///" + channel.authority;
  channel.tls = ep.tls;
  if (ep.tls) channel.pem_root_certs = KORVAN_TRY(system_root_certificates());
  // A collector that was down is tried again within seconds, not the
  // two minutes of gRPC's default back-off ceiling.
  channel.max_reconnect_backoff_ms = 5000;
  channel.user_agent_prefix = "korvan/0.1.0";
  channel.resource = std::move(options.resource);
  channel.timeout = options.timeout;

  const LoadedModule& module = grpc_module_entry();
  if (!module.open) return core::Error::make(module.error);
  std::string error;
  std::unique_ptr<grpc_module::TraceChannel> opened(module.open(channel, error));
  if (!opened) return core::Error::make(error.empty() ? "Failed to create a gRPC channel to " + channel.authority : error);
  return SpanExporterPtr(std::make_unique<ModuleSpanExporter>(std::move(opened)));
}

}  // namespace korvan::obs::otlp
