#pragma once
// The reference registry (Debian's docker-registry) on 127.0.0.1 with a free
// port, started and stopped (by pid) by the test. Modes:
//   - open: anonymous pull and push;
//   - basic: htpasswd (bcrypt) user and password;
//   - token: bearer tokens from a small token endpoint run inside the test
//     process, signed with a throwaway RSA key the registry trusts;
// each optionally behind TLS with a CA made for the test (trust it with
// SSL_CERT_FILE=ca_cert()). Images go in with `skopeo copy` from an OCI
// layout (see oci_image.hpp).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::testing {

// A CA and a server certificate for 127.0.0.1 and localhost (or for the
// subject alternative names given, as "DNS:name,IP:address"), made with the
// `openssl` program in `dir`.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& names = "IP:127.0.0.1,DNS:localhost");

enum class RegistryAuth { None, Basic, Token };

struct RegistryOptions {
  RegistryAuth auth = RegistryAuth::None;
  bool tls = false;
  // The account of Basic mode, and the account the token endpoint demands in
  // Token mode (Token mode with an empty user hands tokens to anyone).
  std::string user = "korvan";
  std::string password = "pull-secret-42";
};

class RegistryFixture {
 public:
  // True when docker-registry, skopeo, htpasswd and openssl are installed.
  static bool available();
  // Starts a registry and waits until it answers; throws std::runtime_error
  // with the registry's log when it does not come up.
  static std::unique_ptr<RegistryFixture> start(RegistryOptions options = {});
  ~RegistryFixture();

  // "127.0.0.1:<port>", the registry part of image references.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string url() const;
  const RegistryOptions& options() const { return options_; }
  // The CA that signed the registry's certificate (TLS mode only).
  const std::filesystem::path& ca_cert() const { return certs_.ca_cert; }
  // Token endpoint URL (Token mode only) and how many tokens it handed out.
  std::string token_realm() const;
  int tokens_issued() const { return tokens_issued_.load(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Copies `layout_tag` of the OCI layout at `layout` to `<host>/<dest>` with
  // skopeo (`all` copies every platform of an index; `format` is skopeo's
  // --format, e.g. "v2s2" for a Docker manifest). Throws on failure.
  void push(const std::filesystem::path& layout, const std::string& layout_tag,
            const std::string& dest, bool all = false, const std::string& format = "") const;
  std::string log() const { return process_ ? process_->log() : ""; }

 private:
  RegistryFixture() = default;
  TestHttpResponse issue_token(const TestHttpRequest& req);

  RegistryOptions options_;
  TempDir dir_;
  int port_ = 0;
  TestCertificates certs_;
  std::filesystem::path token_key_;
  std::string token_cert_der_b64_;
  std::unique_ptr<TestHttpServer> token_server_;
  std::atomic<int> tokens_issued_{0};
  std::unique_ptr<TestProcess> process_;
};

// Builds the busybox test image in `work`/layout, pushes it to `registry` as
// "korvan/busybox:1" and returns its reference there.
std::string push_busybox_image(const RegistryFixture& registry, const std::filesystem::path& work);

}  // namespace korvan::testing
