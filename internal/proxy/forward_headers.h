// Pure helpers of forwarding for request and response headers: the
// hop-by-hop headers that never cross the proxy, header names in the
// canonical form the log shows, and the target a request goes to upstream.
// They touch no socket and no proxy state (forward_headers_test.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/text.h"
#include "internal/proxy/traffic_log.h"

namespace zelk::proxy {

// The parts of the target URL that forwarding and rewriting use.
struct Target;

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);

// Header names as browsers' tools show them: Content-Type, X-Forwarded-For.
// A name with a byte that no header name has is left as it is.
std::string CanonicalKey(std::string_view key);

// The headers as the log keeps them: canonical names, repeated headers
// joined with ", ", Host left out; skipFraming leaves out the framing
// headers (Transfer-Encoding, Connection, Keep-Alive) as well.
template <typename Fields>
Headers JoinHeaders(const Fields& fields, bool skipFraming) {
  namespace http = boost::beast::http;
  Headers out;
  for (const auto& f : fields) {
    if (f.name() == http::field::host) continue;  // carried apart from the headers
    if (skipFraming && (f.name() == http::field::transfer_encoding || f.name() == http::field::connection ||
                        f.name() == http::field::keep_alive)) {
      continue;
    }
    auto key = CanonicalKey(f.name_string());
    auto [it, inserted] = out.try_emplace(key, std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  return out;
}

// Removes the hop-by-hop headers (and those the Connection header names).
// A protocol upgrade keeps Upgrade and Connection; keepFraming leaves
// Transfer-Encoding to the serializer, which frames the body by it.
template <typename Fields>
void RemoveHopByHop(Fields& fields, bool upgrade, bool keepFraming) {
  namespace http = boost::beast::http;
  namespace beast = boost::beast;
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string_view v = it->value();
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      auto token = TrimSpace(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : named) {
    if (upgrade && beast::iequals(name, "upgrade")) continue;
    if (keepFraming && beast::iequals(name, "transfer-encoding")) continue;
    fields.erase(name);
  }
  for (auto f : {http::field::keep_alive, http::field::proxy_connection, http::field::proxy_authenticate,
                 http::field::proxy_authorization, http::field::te, http::field::trailer}) {
    fields.erase(f);
  }
  if (!keepFraming) fields.erase(http::field::transfer_encoding);
  if (!upgrade) {
    fields.erase(http::field::connection);
    fields.erase(http::field::upgrade);
  }
}

// The request path and query as the target should see them: the target's
// base path joined to the request path with one slash between them, and
// the two queries joined with "&". An absolute-form request target
// ("http://host/path?q") counts by its path and query.
std::string UpstreamTarget(const Target& target, std::string_view requestTarget);

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// The request target as received, for the log.
std::string RequestURL(const Request& req);

// An Upgrade: websocket request with "upgrade" among its Connection tokens.
bool IsWebSocketRequest(const boost::beast::http::request_header<>& req);

}  // namespace zelk::proxy
