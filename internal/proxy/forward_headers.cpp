/*
 * Text work on header names and request targets for forwarding, plus the check that picks out
 * WebSocket upgrades. The functions keep no state and need no order of calls. The strings they
 * return are new copies, so a caller may drop its buffers afterwards.
 */
#include "internal/proxy/forward_headers.h"

#include <cctype>

#include <boost/url/parse.hpp>

#include "internal/proxy/server_impl.h"

namespace zelk::proxy {

namespace http = boost::beast::http;

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  return ToLower(haystack).find(ToLower(needle)) != std::string::npos;
}

std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Gives back the untouched input, not out, which is already partly changed: for "bad key" it
    // holds "Bad key" by now.
    if (u <= ' ' || u >= 0x7f) return std::string(key);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// The request path and query as the target should see them.
std::string UpstreamTarget(const Target& target, std::string_view requestTarget) {
  std::string_view path = requestTarget, query;
  std::string absolutePath;
  if (!requestTarget.empty() && requestTarget.front() != '/') {
    // absolute-form ("http://host/path?q"), as proxies may be sent
    if (auto u = boost::urls::parse_uri(requestTarget)) {
      // absolutePath is declared outside this block because path and query stay views into it
      // until the join.
      absolutePath = std::string(u->encoded_path());
      if (u->has_query()) absolutePath += "?" + std::string(u->encoded_query());
      requestTarget = absolutePath;
      path = requestTarget;
    }
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string joined;
  bool aslash = !target.path.empty() && target.path.back() == '/';
  bool bslash = !path.empty() && path.front() == '/';
  if (aslash && bslash) joined = target.path + std::string(path.substr(1));
  else if (!aslash && !bslash) joined = target.path + "/" + std::string(path);
  else joined = target.path + std::string(path);
  if (!target.query.empty() && !query.empty()) joined += "?" + target.query + "&" + std::string(query);
  else if (!target.query.empty()) joined += "?" + target.query;
  else if (!query.empty()) joined += "?" + std::string(query);
  return joined;
}

std::string RequestURL(const Request& req) { return std::string(req.target()); }

bool IsWebSocketRequest(const http::request_header<>& req) {
  // An absent header reads as an empty value, so a request lacking either one gives false.
  return ToLower(req[http::field::upgrade]) == "websocket" && ContainsIgnoreCase(req[http::field::connection], "upgrade");
}

}  // namespace zelk::proxy
