#include "proxy/src/target.hpp"

#include <vector>

namespace korvan::proxy {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

NormalizedPath normalize_path(std::string_view raw) {
  NormalizedPath out;
  if (raw.empty() || raw.front() != '/') {
    out.error = "path must start with /";
    return out;
  }
  // Decoding first: a segment is a dot-segment by what it means, not by how
  // it was written.
  std::string decoded;
  decoded.reserve(raw.size());
  bool needs_segments = false;  // a dot or a doubled slash is present
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '%') {
      if (c == '.' || (c == '/' && !decoded.empty() && decoded.back() == '/')) needs_segments = true;
      decoded.push_back(c);
      continue;
    }
    const int hi = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
    const int lo = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out.error = "malformed percent-encoding in path";
      return out;
    }
    const auto v = static_cast<unsigned char>(hi * 16 + lo);
    if (v == '/') {
      out.error = "encoded slash in path";
      return out;
    }
    if (v == 0) {
      out.error = "encoded NUL in path";
      return out;
    }
    if (is_unreserved(v)) {
      if (v == '.') needs_segments = true;
      decoded.push_back(static_cast<char>(v));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      decoded.push_back('%');
      decoded.push_back(kHex[v >> 4]);
      decoded.push_back(kHex[v & 15]);
    }
    i += 2;
  }
  if (!needs_segments) {
    out.path = std::move(decoded);
    return out;
  }

  // Segment walk: "" and "." are dropped, ".." drops the segment before it.
  std::vector<std::string_view> kept;
  std::string_view rest(decoded);
  rest.remove_prefix(1);
  bool trailing_slash = false;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == "..") {
      if (kept.empty()) {
        out.error = "path climbs above the root";
        return out;
      }
      kept.pop_back();
      trailing_slash = true;
    } else if (seg == "." || seg.empty()) {
      trailing_slash = true;
    } else {
      kept.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  out.path.reserve(decoded.size());
  for (auto seg : kept) {
    out.path.push_back('/');
    out.path.append(seg);
  }
  if (out.path.empty() || trailing_slash) out.path.push_back('/');
  return out;
}

}  // namespace korvan::proxy
