#include "api/src/viewer.hpp"

#include <cstddef>

namespace korvan::api {

namespace {

// The viewer's configuration: our document only; no online validator, so the
// page fetches nothing beyond this server.
constexpr std::string_view kInitializer = R"(window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "/api-docs/openapi.json",
    dom_id: '#swagger-ui',
    deepLinking: true,
    validatorUrl: null,
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: "StandaloneLayout"
  });
};
)";

constexpr std::string_view kMissingPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>Korvan API</title></head>
<body><p>The API document viewer was not built into this program (run scripts/install-node-deps and rebuild).
The document itself is at <a href="/api-docs/openapi.json">/api-docs/openapi.json</a>.</p></body></html>
)";

std::string_view content_type_of(std::string_view name) {
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  if (ends_with(".png")) return "image/png";
  if (ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

bool viewer_embedded() {
  std::size_t count = 0;
  detail::embedded_viewer_files(count);
  return count > 0;
}

std::optional<ViewerFile> viewer_file(std::string_view name) {
  if (name == "swagger-initializer.js") return ViewerFile{content_type_of(name), kInitializer};
  std::size_t count = 0;
  const detail::EmbeddedFile* files = detail::embedded_viewer_files(count);
  if (name.empty()) {
    if (count == 0) return ViewerFile{"text/html; charset=utf-8", kMissingPage};
    name = "index.html";
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (files[i].name == name) {
      std::string_view body(reinterpret_cast<const char*>(files[i].data),
                            static_cast<std::size_t>(files[i].end - files[i].data));
      return ViewerFile{content_type_of(name), body};
    }
  }
  return std::nullopt;
}

}  // namespace korvan::api
