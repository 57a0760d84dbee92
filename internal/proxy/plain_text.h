// The plain-text HTTP responses that the proxy and the overlay write
// themselves: errors for a page to show, and refusals that end the
// connection. Header only, so that the overlay takes it without the proxy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelk::proxy {

using TextResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The text and a newline, as UTF-8 text that a browser must not sniff as
// anything else; the caller sets keep-alive and the length.
inline TextResponse PlainTextResponse(boost::beast::http::status status, unsigned version, std::string_view text) {
  TextResponse res{status, version};
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

// An HTTP/1.1 refusal with the body as given and its length, after which
// the connection closes.
inline TextResponse ClosingTextResponse(boost::beast::http::status status, std::string body) {
  TextResponse res{status, 11};
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set(boost::beast::http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace zelk::proxy
