// Response rewriting for the reverse proxy: keeps the browser on the proxy
// when the target names itself (redirects, cookie domains, absolute links in
// HTML), decodes compressed HTML so it can be edited, and puts the
// instrumentation bundle into every HTML page. Free functions over plain
// strings, so the server's response hook stays a thin adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelk::proxy {

// True when the content type names HTML (case-insensitive "text/html").
bool ShouldInject(std::string_view contentType);

// The body with the bundle inserted before the first "</head>", else after
// the first "<head>", the first "<body ...>" or the first "<html ...>" tag,
// else at the very start. Every HTML body gets it, even one that has it.
std::string InjectInstrumentation(std::string_view body);
// Where InjectInstrumentation puts the bundle, for writers that send the
// page around it without copying it.
size_t InstrumentationOffset(std::string_view body);

// "localhost:" and the port of the listen address ("8080" when it has none).
std::string getProxyHost(std::string_view listenAddr);

// An absolute URL (or scheme-relative "//host/...") whose host and port are
// exactly targetHost, moved to "http://" + proxyHost with its path, query
// and fragment kept; any other value is returned unchanged.
std::string rewriteURL(std::string_view rawURL, std::string_view targetHost, std::string_view proxyHost);

// The Set-Cookie value without Domain attributes that name the target (the
// domain contains the target host name or is contained in it), so the
// browser stores the cookie for the proxy's host instead.
std::string rewriteCookieDomain(std::string_view cookie, std::string_view targetHostName);

// Replaces the target's absolute origins (https and http, plain and in their
// JSON-escaped "\/" forms) with the proxy's http origin. Byte-wise, no
// parsing; the body is unchanged when targetHost is empty.
std::string rewriteURLsInBody(std::string_view body, std::string_view targetHost, std::string_view proxyHost);

// Decodes an HTML body by its Content-Encoding value: gzip, raw DEFLATE, none.
// nullopt = an encoding we do not handle, or a page that inflates past
// maxSize bytes (the response is left untouched, and so is body); an error =
// the body failed to decode mid-way (the server answers 502). A gzip body
// whose header cannot be read is returned as it is.
Result<std::optional<std::string>> decodeHTMLBody(std::string_view contentEncoding, std::string&& body,
                                                  size_t maxSize = SIZE_MAX);

}  // namespace zelk::proxy
