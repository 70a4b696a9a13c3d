#pragma once
// The OpenAPI 3.1 document of the HTTP API: every served operation plus the
// build, internal-scaling and secret operations that are described only. The
// router builds it once (when the document is served) and answers GET
// "/api-docs/openapi.json" with `api_doc_json()`.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvan::api {

// The whole document as a value; a fresh one on every call.
nlohmann::ordered_json api_doc();
// The same, written compactly.
std::string api_doc_json();

}  // namespace korvan::api
