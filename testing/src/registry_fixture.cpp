#include "testing/src/registry_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "testing/src/oci_image.hpp"

namespace korvan::testing {

namespace fs = std::filesystem;

namespace {

void must_run(const std::vector<std::string>& argv, const std::string& what,
              const std::string& stdin_text = "") {
  auto r = run_command(argv, {}, stdin_text);
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
}

std::string base64(const std::string& in, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (i + 1 < in.size()) out += alphabet[(v >> 6) & 63];
    else if (!url) out += '=';
    if (!url) out += '=';
  }
  return out;
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> query_params(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    out.emplace_back(url_decode(part.substr(0, eq)),
                     eq == std::string::npos ? "" : url_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string sign_rs256(const fs::path& key_path, const std::string& data) {
  FILE* f = std::fopen(key_path.c_str(), "r");
  if (!f) throw std::runtime_error("token key missing");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("token key unreadable");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

constexpr const char* kTokenService = "korvan-test-registry";
constexpr const char* kTokenIssuer = "korvan-test-issuer";

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir, const std::string& names) {
  fs::create_directories(dir);
  TestCertificates c{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
  fs::path ca_key = dir / "ca.key";
  fs::path csr = dir / "server.csr";
  fs::path ext = dir / "server.ext";
  must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", ca_key.string(), "-out", c.ca_cert.string(), "-days", "2", "-subj",
            "/CN=korvan test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"},
           "making the test CA");
  must_run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", c.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"},
           "making the server key");
  write_file(ext,
             "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.ca_cert.string(), "-CAkey",
            ca_key.string(), "-CAcreateserial", "-out", c.server_cert.string(), "-days", "2",
            "-extfile", ext.string()},
           "signing the server certificate");
  return c;
}

bool RegistryFixture::available() {
  return have_program("docker-registry") && have_program("skopeo") && have_program("htpasswd") &&
         have_program("openssl");
}

std::unique_ptr<RegistryFixture> RegistryFixture::start(RegistryOptions options) {
  std::unique_ptr<RegistryFixture> f(new RegistryFixture());
  f->options_ = options;
  const fs::path& dir = f->dir_.path();
  std::string tls;
  if (options.tls) {
    f->certs_ = make_test_certificates(dir / "tls");
    tls = "  tls:\n    certificate: " + f->certs_.server_cert.string() + "\n    key: " + f->certs_.server_key.string() +
          "\n";
  }
  std::string auth;
  if (options.auth == RegistryAuth::Basic) {
    must_run({"htpasswd", "-Bbc", (dir / "htpasswd").string(), options.user, options.password},
             "htpasswd");
    auth = "auth:\n  htpasswd:\n    realm: korvan-test\n    path: " + (dir / "htpasswd").string() + "\n";
  } else if (options.auth == RegistryAuth::Token) {
    f->token_key_ = dir / "token.key";
    fs::path token_cert = dir / "token.crt";
    must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
              f->token_key_.string(), "-out", token_cert.string(), "-days", "2", "-subj",
              "/CN=korvan test token signer"},
             "making the token signing key");
    fs::path der = dir / "token.der";
    must_run({"openssl", "x509", "-in", token_cert.string(), "-outform", "DER", "-out", der.string()},
             "converting the token certificate");
    f->token_cert_der_b64_ = base64(read_file(der), false);
    RegistryFixture* self = f.get();
    f->token_server_ = std::make_unique<TestHttpServer>(
        [self](const TestHttpRequest& r) { return self->issue_token(r); });
    auth = "auth:\n  token:\n    realm: " + f->token_realm() + "\n    service: " + kTokenService +
           "\n    issuer: " + kTokenIssuer + "\n    rootcertbundle: " + token_cert.string() + "\n";
  }
  // The port is free when chosen, but a test running beside this one may
  // take it before the registry binds it: the registry then ends at once,
  // and is started again on another port.
  for (int attempt = 0;; ++attempt) {
    f->port_ = free_port();
    const std::string http = "http:\n  addr: 127.0.0.1:" + std::to_string(f->port_) + "\n  secret: " +
                             std::to_string(std::random_device{}()) + "\n" + tls;
    std::string config = "version: 0.1\nlog:\n  level: info\n  accesslog:\n    disabled: true\n"
                         "storage:\n  filesystem:\n    rootdirectory: " +
                         (dir / "data").string() + "\n  delete:\n    enabled: true\n" + http + auth;
    write_file(dir / "config.yml", config);
    f->process_ = TestProcess::start({"docker-registry", "serve", (dir / "config.yml").string()}, {},
                                     dir / "registry.log");
    int port = f->port_;
    TestProcess* proc = f->process_.get();
    bool up = wait_until([&] { return !proc->running() || port_accepts(port); }, std::chrono::seconds(30));
    if (up && proc->running()) break;
    const std::string log = f->process_->log();
    if (attempt < 4 && log.find("address already in use") != std::string::npos) continue;
    throw std::runtime_error("docker-registry did not start: " + log);
  }
  return f;
}

RegistryFixture::~RegistryFixture() {
  if (process_) process_->stop();
  token_server_.reset();
}

std::string RegistryFixture::url() const {
  return (options_.tls ? "https://" : "http://") + host();
}

std::string RegistryFixture::token_realm() const {
  return token_server_ ? token_server_->url() + "/token" : "";
}

TestHttpResponse RegistryFixture::issue_token(const TestHttpRequest& req) {
  if (!options_.user.empty()) {
    std::string expected = "Basic " + base64(options_.user + ":" + options_.password, false);
    if (req.header("Authorization") != expected) {
      auto r = TestHttpResponse::text(401, "{\"errors\":[{\"code\":\"UNAUTHORIZED\"}]}",
                                      "application/json");
      return r;
    }
  }
  std::string access;
  for (const auto& [key, value] : query_params(req.target)) {
    if (key != "scope") continue;
    // "repository:<name>:<action>,<action>"; the name itself may hold ':'
    // only in a registry host part, which scopes never carry.
    size_t first = value.find(':');
    size_t last = value.rfind(':');
    if (first == std::string::npos || first == last) continue;
    std::string type = value.substr(0, first);
    std::string name = value.substr(first + 1, last - first - 1);
    std::string actions_text = value.substr(last + 1);
    std::vector<std::string> actions;
    size_t pos = 0;
    while (pos <= actions_text.size()) {
      size_t comma = actions_text.find(',', pos);
      actions.push_back(actions_text.substr(pos, comma == std::string::npos ? std::string::npos
                                                                            : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    std::string list;
    for (size_t i = 0; i < actions.size(); ++i) list += (i ? "," : "") + json_quote(actions[i]);
    if (!access.empty()) access += ",";
    access += "{\"type\":" + json_quote(type) + ",\"name\":" + json_quote(name) +
              ",\"actions\":[" + list + "]}";
  }
  long now = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  int serial = ++tokens_issued_;
  std::string header = "{\"typ\":\"JWT\",\"alg\":\"RS256\",\"x5c\":[\"" + token_cert_der_b64_ + "\"]}";
  std::string claims = "{\"iss\":" + json_quote(kTokenIssuer) + ",\"sub\":\"korvan\",\"aud\":" +
                       json_quote(kTokenService) + ",\"exp\":" + std::to_string(now + 300) +
                       ",\"nbf\":" + std::to_string(now - 30) + ",\"iat\":" + std::to_string(now) +
                       ",\"jti\":\"" + std::to_string(serial) + "\",\"access\":[" + access + "]}";
  std::string signing_input = base64(header, true) + "." + base64(claims, true);
  std::string jwt = signing_input + "." + base64(sign_rs256(token_key_, signing_input), true);
  return TestHttpResponse::text(
      200, "{\"token\":\"" + jwt + "\",\"access_token\":\"" + jwt + "\",\"expires_in\":300}",
      "application/json");
}

void RegistryFixture::push(const fs::path& layout, const std::string& layout_tag,
                           const std::string& dest, bool all, const std::string& format) const {
  std::vector<std::string> argv = {"skopeo", "copy", "--insecure-policy", "--dest-tls-verify=false"};
  if (options_.auth != RegistryAuth::None && !options_.user.empty()) {
    argv.push_back("--dest-creds");
    argv.push_back(options_.user + ":" + options_.password);
  }
  if (all) argv.push_back("--all");
  if (!format.empty()) {
    argv.push_back("--format");
    argv.push_back(format);
  }
  argv.push_back("oci:" + layout.string() + ":" + layout_tag);
  argv.push_back("docker://" + host() + "/" + dest);
  auto r = run_command(argv);
  if (r.exit_code != 0) {
    throw std::runtime_error("skopeo copy to " + dest + " failed: " + r.err + r.out +
                             "\nregistry log:\n" + log());
  }
}

std::string push_busybox_image(const RegistryFixture& registry, const fs::path& work) {
  build_busybox_image(work / "layout");
  registry.push(work / "layout", "latest", "korvan/busybox:1");
  return registry.host() + "/korvan/busybox:1";
}

}  // namespace korvan::testing
