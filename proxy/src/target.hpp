#pragma once
// The path of a request target in the one form the proxy both routes on and
// forwards, so that a backend which normalises paths itself cannot be steered
// to a route other than the one that matched.
//
// Normalisation: escapes of unreserved characters are decoded ("%2e" is "."),
// every other escape stays with upper-case hex digits, runs of "/" become one,
// and the dot-segments "." and ".." are removed. Refused: a path that does not
// start with "/", a malformed escape, an escaped "/" or NUL, and ".." segments
// that climb above the root.

#include <string>
#include <string_view>

namespace korvan::proxy {

struct NormalizedPath {
  std::string path;     // valid when `error` is empty
  std::string_view error;  // why the path was refused (a fixed text)
};

NormalizedPath normalize_path(std::string_view raw);

}  // namespace korvan::proxy
