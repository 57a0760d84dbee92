// Fuzz target for the response rewriting that keeps the browser on the
// proxy: bundle injection, absolute URLs in a page, Location values and
// Set-Cookie domains. The input is a control byte, then NUL-separated
// fields: target host, body, Location value, Set-Cookie value. The control
// byte picks the proxy's port, whether the bundle is injected, and whether
// the body already holds it (pages served twice through a proxy do).
//
// Invariants: the bundle goes in exactly once more than the body held it,
// and taking it out gives the body back; in a body, nothing but the
// target's origins changes, each into the proxy's; a Location off the
// target comes back unchanged, one on it moves to the proxy with the rest
// of the URL kept; only Domain attributes leave a cookie, the rest stays
// byte for byte.
#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/proxy/rewrite.h"
#include "internal/proxy/scripts/bundle.h"

namespace zelk::fuzz {
namespace {

using namespace zelk::proxy;

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void checkInjection(std::string body, bool seeded) {
  const std::string& bundle = scripts::GetCombinedScript();
  const size_t seededAt = body.size() / 2;
  if (seeded) body.insert(seededAt, bundle);
  std::string out = InjectInstrumentation(body);
  size_t at = InstrumentationOffset(body);
  Check(at <= body.size(), "bundle placed outside the body");
  Check(out.size() == body.size() + bundle.size() && out.compare(at, bundle.size(), bundle) == 0,
        "bundle not at its offset", body);
  Check(out.compare(0, at, body, 0, at) == 0 && out.compare(at + bundle.size(), std::string::npos, body, at) == 0,
        "body changed around the bundle", body);
  // A body that already holds the bundle gets it once more, around the
  // copy it holds; only a tag left open right before that copy ("<html"
  // and no '>') ends inside it, and splits it.
  bool splits = seeded && at > seededAt && at < seededAt + bundle.size();
  if (!splits) Check(occurrences(out, bundle) == occurrences(body, bundle) + 1, "bundle not added exactly once", body);
}

// Each occurrence of one of the texts, left to right, replaced by its
// marker (the markers hold a NUL, which no field does).
std::string mark(std::string_view text, const std::vector<std::pair<std::string, std::string>>& replace) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& [from, marker] : replace) {
      if (!from.empty() && text.substr(i).starts_with(from)) {
        out += marker;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

std::string escapeSlashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

void checkBody(std::string_view body, std::string_view target, std::string_view proxyHost) {
  std::string out = rewriteURLsInBody(body, target, proxyHost);
  if (target.empty()) {
    Check(out == body, "body changed without a target", body);
    return;
  }
  const std::string proxy = "http://" + std::string(proxyHost);
  const std::string escapedProxy = escapeSlashes(proxy);
  // Only a body without the proxy's origin tells the proxy's origins in
  // the output from the target's.
  if (body.find(proxy) != std::string_view::npos || body.find(escapedProxy) != std::string_view::npos) return;
  const std::string plain("\0P", 2), escaped("\0E", 2);
  const std::string host(target), escapedHost = escapeSlashes(target);
  std::string before = mark(body, {{"https://" + host, plain},
                                   {"http://" + host, plain},
                                   {"https:\\/\\/" + escapedHost, escaped},
                                   {"http:\\/\\/" + escapedHost, escaped}});
  std::string after = mark(out, {{proxy, plain}, {escapedProxy, escaped}});
  Check(before == after, "body changed outside the target's origins", body);
}

void checkLocation(std::string_view raw, std::string_view target, std::string_view proxyHost) {
  std::string out = rewriteURL(raw, target, proxyHost);
  auto parsed = boost::urls::parse_uri_reference(raw);
  // Boost.URL 1.81 reads "http://h:1x" as authority "h:1" and path "x",
  // which is no URL: such a value counts as unparsed.
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() &&
                  !parsed->encoded_path().starts_with('/'))) {
    // Not RFC 3986: moved only when the text after "//" names the target.
    if (out == raw) return;
    std::string prefix = "http://" + std::string(proxyHost);
    Check(out.starts_with(prefix), "unparsed location moved elsewhere than the proxy", raw);
    std::string_view rest = std::string_view(out).substr(prefix.size());
    Check(raw.ends_with(std::string(target) + std::string(rest)) && (rest.empty() || rest.find_first_of("/?#") == 0),
          "unparsed location lost its path", raw);
    return;
  }
  bool onTarget = parsed->has_authority() && !target.empty() && parsed->encoded_host_and_port() == target;
  if (!onTarget) {
    Check(out == raw, "location off the target changed", raw);
    return;
  }
  auto moved = boost::urls::parse_uri_reference(out);
  Check(moved.has_value(), "moved location does not parse", out);
  Check(moved->scheme() == "http" && moved->encoded_host_and_port() == proxyHost, "location not moved to the proxy",
        out);
  Check(moved->encoded_userinfo() == parsed->encoded_userinfo() && moved->encoded_path() == parsed->encoded_path() &&
            moved->has_query() == parsed->has_query() && moved->encoded_query() == parsed->encoded_query() &&
            moved->has_fragment() == parsed->has_fragment() &&
            moved->encoded_fragment() == parsed->encoded_fragment(),
        "moved location lost part of the URL", std::string(raw) + " -> " + out);
}

bool isDomainAttribute(std::string_view part) {
  std::string attr = ToLower(TrimSpace(part));
  return attr.starts_with("domain=");
}

void checkCookie(std::string_view cookie, std::string_view hostName) {
  std::string out = rewriteCookieDomain(cookie, hostName);
  std::vector<std::string_view> in = splitOn(cookie, ';');
  std::vector<std::string_view> kept = splitOn(out, ';');
  // The output's parts are the input's in order, less some Domain
  // attributes; the first part is the cookie's name and value, never an
  // attribute.
  size_t k = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (k < kept.size() && kept[k] == in[i]) {
      ++k;
      continue;
    }
    Check(i > 0, "cookie's name and value dropped", cookie);
    Check(isDomainAttribute(in[i]), "cookie attribute other than Domain dropped", cookie);
  }
  Check(k == kept.size(), "cookie gained text", std::string(cookie) + " -> " + out);
}

}  // namespace
}  // namespace zelk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::fuzz;
  if (size < 1) return 0;
  static constexpr std::string_view kPorts[] = {"18080", "3000", "80", "8080"};
  const uint8_t control = data[0];
  std::string proxyHost = zelk::proxy::getProxyHost(std::string(":") + std::string(kPorts[control & 3]));
  auto fields = splitOn(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');
  fields.resize(4);
  std::string_view target = fields[0], body = fields[1], location = fields[2], cookie = fields[3];

  // Every injection copies the whole bundle (some 220 KiB); only the inputs
  // that ask for it pay for that, so the other checks run many times faster.
  if (control & 8) checkInjection(std::string(body), (control & 4) != 0);
  checkBody(body, target, proxyHost);
  checkLocation(location, target, proxyHost);
  std::string_view hostName = target.substr(0, target.rfind(':'));
  checkCookie(cookie, hostName);
  return 0;
}
