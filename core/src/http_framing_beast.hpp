#pragma once
// The framing check over a Beast request head, for the servers that read
// requests with Beast (the proxy and the API). Include only where Beast's
// HTTP headers are included already.

#include <boost/beast/http/field.hpp>

#include <optional>

#include "core/src/http_framing.hpp"

namespace korvan::core {

// Judges the head `fields` (a Beast `http::fields` or a request) by
// RequestFraming's rules.
template <class Fields>
std::optional<FramingRefusal> check_request_framing(const Fields& fields) {
  namespace http = boost::beast::http;
  RequestFraming framing;
  for (auto it = fields.find(http::field::transfer_encoding);
       it != fields.end() && it->name() == http::field::transfer_encoding; ++it)
    framing.add_transfer_encoding(it->value());
  if (fields.find(http::field::content_length) != fields.end()) framing.add_content_length();
  for (auto it = fields.find(http::field::host); it != fields.end() && it->name() == http::field::host; ++it)
    framing.add_host();
  return framing.check();
}

}  // namespace korvan::core
