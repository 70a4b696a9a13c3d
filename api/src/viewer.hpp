#pragma once
// The interactive viewer of the API document, served under "/swagger-ui/".
// Its page, scripts and styles are the npm package swagger-ui-dist, embedded
// into the program at build time (api/viewer, installed by
// scripts/install-node-deps), plus an initializer of ours that points the
// viewer at "/api-docs/openapi.json" and at nothing on the internet.

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvan::api {

struct ViewerFile {
  std::string_view content_type;
  std::string_view body;
};

// The file named `name` below "/swagger-ui/" ("" is the page itself), or
// nothing for a name the viewer does not have.
std::optional<ViewerFile> viewer_file(std::string_view name);

// False when the program was built without the viewer's files; the page then
// says how to install them.
bool viewer_embedded();

namespace detail {
struct EmbeddedFile {
  std::string_view name;
  const unsigned char* data;
  const unsigned char* end;
};
// Defined by the build (generated from api/viewer); empty without the files.
const EmbeddedFile* embedded_viewer_files(std::size_t& count);
}  // namespace detail

}  // namespace korvan::api
