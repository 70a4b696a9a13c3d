// `korvan token create|decode|info`: offline tools for the API's bearer
// tokens, signed and read with the same code the API server uses.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/src/auth.hpp"
#include "api/src/config.hpp"
#include "api/src/http.hpp"
#include "api/src/signing_secret.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/base64.hpp"
#include "core/src/float_text.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

constexpr auto kTarget = "korvan_runtime::commands::token";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Unicode White_Space, the set a text's ends are trimmed of.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
  return c;
}

std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// "a, b,,c " -> {"a", "b", "c"}: split at ',', trimmed, empty pieces dropped.
std::vector<std::string> split_roles(std::string_view text) {
  std::vector<std::string> roles;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) roles.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return roles;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

core::Status create(const TokenCreateArgs& args) {
  core::Secret secret;
  if (args.secret) {
    secret = *args.secret;
  } else if (const char* env = std::getenv("KORVAN_JWT_SECRET");
             env && api::is_valid_utf8(env)) {
    secret = core::Secret(env);
  } else {
    if (!args.quiet)
      KORVAN_WARN(kTarget, "Using default secret - tokens will only work with default server config");
    secret = core::Secret(std::string(api::kDefaultJwtSecret));
  }
  if (auto usable = api::check_signing_secret(secret); !usable) {
    return std::move(usable).error().with_context("Failed to create token");
  }
  std::vector<std::string> roles = split_roles(args.roles);
  // Wraps for absurd hour counts, as unsigned arithmetic does.
  std::uint64_t lifetime = args.hours * 3600u;
  auto token = api::create_token(args.subject, roles, lifetime, secret);
  if (!token) return std::move(token).error().with_context("Failed to create token");
  if (args.quiet) {
    print(*token + "\n");
    return core::ok();
  }
  std::string out = "Token created successfully!\n\n";
  out += "Subject: " + args.subject + "\n";
  out += "Roles: " + join(roles, ", ") + "\n";
  out += "Expires in: " + std::to_string(args.hours) + " hours\n";
  out += "\nToken:\n" + *token + "\n";
  out += "\nUsage:\n";
  out += "  curl -H 'Authorization: Bearer " + *token + "' http://localhost:3669/api/v1/deployments\n";
  print(out);
  return core::ok();
}

// ---------------------------------------------------------------------------
// decode

// One part of a token as JSON: base64url without padding, else base64url
// padded, else standard base64; then exactly one JSON value.
core::Result<core::JsonValue> decode_jwt_part(std::string_view part) {
  using core::Base64Alphabet;
  using core::Base64Padding;
  auto bytes = core::base64_decode(part, Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!bytes) {
    std::string padded(part);
    if (part.size() % 4 == 2) padded += "==";
    if (part.size() % 4 == 3) padded += "=";
    bytes = core::base64_decode(padded, Base64Alphabet::UrlSafe, Base64Padding::Required);
  }
  if (!bytes) bytes = core::base64_decode(part, Base64Alphabet::Standard, Base64Padding::Required);
  if (!bytes) return std::move(bytes).error().with_context("Failed to decode base64");
  auto value = core::json_parse(*bytes);
  if (!value) return value.error().to_error().with_context("Failed to parse JSON");
  return std::move(*value);
}

// Pretty JSON with two-space indentation. Object members are written in
// ascending byte order of their keys; of a repeated key the last value counts.
void append_pretty(std::string& out, const core::JsonValue& v, int depth) {
  using K = core::JsonValue::Kind;
  const std::string indent(2 * (depth + 1), ' ');
  const std::string closing(2 * depth, ' ');
  switch (v.kind()) {
    case K::Null: out += "null"; return;
    case K::Bool: out += v.as_bool() ? "true" : "false"; return;
    case K::Unsigned: out += std::to_string(v.as_unsigned()); return;
    case K::Signed: out += std::to_string(v.as_signed()); return;
    case K::Float: {
      double f = v.as_float();
      // JSON has no non-finite numbers; they print as null.
      out += (f != f || f - f != 0) ? "null" : core::format_float_shortest(f);
      return;
    }
    case K::String: core::append_json_string(out, v.as_string()); return;
    case K::Array: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < items.size(); ++i) {
        out += indent;
        append_pretty(out, items[i], depth + 1);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      out += closing + "]";
      return;
    }
    case K::Object: {
      std::map<std::string_view, const core::JsonValue*> sorted;
      for (const auto& [key, value] : v.as_object()) sorted[key] = &value;
      if (sorted.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [key, value] : sorted) {
        out += indent;
        core::append_json_string(out, key);
        out += ": ";
        append_pretty(out, *value, depth + 1);
        out += ++i < sorted.size() ? ",\n" : "\n";
      }
      out += closing + "}";
      return;
    }
  }
}

std::string pretty(const core::JsonValue& v) {
  std::string out;
  append_pretty(out, v, 0);
  return out;
}

core::Status decode(const TokenDecodeArgs& args) {
  std::string_view token = args.token.expose();
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return core::Error::make("Invalid JWT format: expected 3 parts separated by dots");
  auto header = decode_jwt_part(parts[0]);
  if (!header) return std::move(header).error().with_context("Failed to decode token header");
  auto claims = decode_jwt_part(parts[1]);
  if (!claims) return std::move(claims).error().with_context("Failed to decode token payload");

  if (args.json) {
    core::JsonValue all = core::JsonValue::object({{"header", *header},
                                                   {"claims", *claims},
                                                   {"signature", core::JsonValue::string(std::string(parts[2]))}});
    print(pretty(all) + "\n");
    return core::ok();
  }
  std::string out = "Token Header:\n" + pretty(*header) + "\n";
  out += "\nToken Claims:\n" + pretty(*claims) + "\n";
  if (claims->kind() == core::JsonValue::Kind::Object) {
    const core::JsonValue* exp = claims->find("exp");
    if (exp && exp->kind() == core::JsonValue::Kind::Unsigned) {
      std::uint64_t now = api::unix_now();
      std::uint64_t e = exp->as_unsigned();
      if (e < now) {
        out += "\n[!] Token is EXPIRED\n";
      } else {
        std::uint64_t r = e - now;
        out += "\n[OK] Token expires in " + std::to_string(r / 3600) + "h " +
               std::to_string((r % 3600) / 60) + "m\n";
      }
    }
  }
  print(out);
  return core::ok();
}

void info() {
  print(
      "Korvan Token System\n"
      "===================\n\n"
      "Available Roles:\n"
      "  admin    - Full access to all operations\n"
      "  operator - Can scale services, view logs, manage deployments\n"
      "  deployer - Can create and update deployments\n"
      "  reader   - Read-only access to deployments and services\n"
      "\n"
      "Token Format: JWT (HS256)\n"
      "Default Expiry: 24 hours\n"
      "\n"
      "Environment Variables:\n"
      "  KORVAN_JWT_SECRET - JWT signing secret (required for production)\n"
      "  KORVAN_TOKEN      - Bearer token for API requests\n");
}

}  // namespace

core::Status run_token(const TokenCommands& command, const Cli& cli) {
  core::Status result;
  if (const auto* c = std::get_if<TokenCreateArgs>(&command)) result = create(*c);
  else if (const auto* d = std::get_if<TokenDecodeArgs>(&command)) result = decode(*d);
  else info();
  std::fflush(stdout);
  return result;
}

}  // namespace korvan::cli
