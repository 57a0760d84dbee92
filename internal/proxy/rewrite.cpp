#include "internal/proxy/rewrite.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/proxy/scripts/bundle.h"
#include "internal/base/text.h"

namespace zelk::proxy {

size_t InstrumentationOffset(std::string_view body) {
  if (size_t at = body.find("</head>"); at != std::string_view::npos) return at;
  if (size_t at = body.find("<head>"); at != std::string_view::npos) return at + 6;
  for (std::string_view tag : {std::string_view("<body"), std::string_view("<html")}) {
    size_t at = body.find(tag);
    if (at == std::string_view::npos) continue;
    if (size_t end = body.find('>', at + tag.size()); end != std::string_view::npos) return end + 1;
  }
  return 0;
}

namespace {

// Boost.URL follows RFC 3986 strictly, while servers send Locations with raw
// spaces or UTF-8 in the path that browsers follow all the same. Such a value
// that still names the target by its origin is moved to the proxy too.
std::string rewriteUnparsedURL(std::string_view raw, std::string_view targetHost, std::string_view proxyHost) {
  size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::string(raw);
  std::string scheme = ToLower(raw.substr(0, slashes));
  if (scheme != "" && scheme != "http:" && scheme != "https:") return std::string(raw);
  std::string_view rest = raw.substr(slashes + 2);
  size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  if (rest.substr(0, end) != targetHost) return std::string(raw);
  return "http://" + std::string(proxyHost) + std::string(rest.substr(end));
}

enum class Format { kGzip, kZlib, kRaw };

struct Inflated {
  enum State { kDone, kHeaderUnread, kTooLarge } state = kDone;
  std::string out;
};

// The decoded bytes; kHeaderUnread when a gzip body's header cannot be read,
// kTooLarge when the output would pass maxSize bytes.
Result<Inflated> inflateBody(std::string_view in, Format format, size_t maxSize) {
  z_stream zs{};
  int bits = format == Format::kGzip ? 16 + MAX_WBITS : format == Format::kZlib ? MAX_WBITS : -MAX_WBITS;
  if (inflateInit2(&zs, bits) != Z_OK) return Fail(Error("flate: cannot start the decoder"));
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};
  gz_header head{};
  if (format == Format::kGzip) inflateGetHeader(&zs, &head);
  bool firstMember = true;

  // Doubling keeps the copying linear, and the output never grows past twice
  // what the body really inflates to (plus the first guess), nor past one
  // byte over the limit.
  const size_t cap = maxSize == SIZE_MAX ? maxSize : maxSize + 1;
  std::string out(std::min(std::clamp<size_t>(in.size() * 4, 4096, size_t{1} << 24), cap), '\0');
  size_t produced = 0;
  size_t fed = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < in.size()) {
      size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (produced == out.size()) {
      if (out.size() >= cap) return Inflated{Inflated::kTooLarge, {}};
      // A new buffer of exactly the next size: growing the string would
      // reserve at least twice its capacity, past the limit.
      std::string next(std::min(out.size() * 2, cap), '\0');
      std::memcpy(next.data(), out.data(), produced);
      out.swap(next);
    }
    size_t room = std::min<size_t>(out.size() - produced, UINT_MAX);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_OK) continue;

    if (rc == Z_STREAM_END) {
      // Concatenated gzip members make one body; bytes after the stream
      // that start no member are ignored, as browsers do.
      size_t pos = fed - zs.avail_in;
      if (format == Format::kGzip && in.size() - pos >= 2 && in[pos] == '\x1f' && in[pos + 1] == '\x8b') {
        inflateReset(&zs);
        head = gz_header{};
        inflateGetHeader(&zs, &head);
        firstMember = false;
        continue;
      }
      break;
    }

    // zlib marks a header it rejected with -1 and a complete one with 1.
    bool headerUnread = format == Format::kGzip && head.done != 1;
    if (headerUnread && firstMember && (rc == Z_DATA_ERROR || rc == Z_BUF_ERROR)) {
      return Inflated{Inflated::kHeaderUnread, {}};
    }
    // The output always has room here, so a buffer error means the input
    // ended before the stream did.
    if (rc == Z_BUF_ERROR) return Fail("unexpected EOF");
    if (rc == Z_DATA_ERROR) {
      std::string_view msg = zs.msg != nullptr ? zs.msg : "invalid data";
      if (headerUnread) return Fail("gzip: invalid header");
      if (msg == "incorrect data check" || msg == "incorrect length check")
        return Fail(Error(format == Format::kGzip ? "gzip: invalid checksum" : "zlib: invalid checksum"));
      return Fail("flate: corrupt input before offset {} ({})", zs.total_in, msg);
    }
    return Fail("flate: {}", zs.msg != nullptr ? zs.msg : "decoder failure");
  }
  if (produced > maxSize) return Inflated{Inflated::kTooLarge, {}};
  out.resize(produced);
  return Inflated{Inflated::kDone, std::move(out)};
}

// HTTP's "deflate" is properly the zlib format, yet most servers send raw
// DEFLATE; a valid zlib header tells them apart (a raw stream cannot start
// with one: its first block would be a stored block with padding bits set).
bool hasZlibHeader(std::string_view in) {
  if (in.size() < 2) return false;
  auto cmf = static_cast<unsigned char>(in[0]);
  auto flg = static_cast<unsigned char>(in[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

bool ShouldInject(std::string_view contentType) { return ToLower(contentType).find("text/html") != std::string::npos; }

std::string InjectInstrumentation(std::string_view body) {
  const std::string& bundle = scripts::GetCombinedScript();
  size_t at = InstrumentationOffset(body);
  std::string out;
  out.reserve(body.size() + bundle.size());
  out.append(body.substr(0, at)).append(bundle).append(body.substr(at));
  return out;
}

std::string getProxyHost(std::string_view listenAddr) {
  size_t colon = listenAddr.rfind(':');
  if (colon == std::string_view::npos) return "localhost:8080";
  return "localhost:" + std::string(listenAddr.substr(colon + 1));
}

std::string rewriteURL(std::string_view rawURL, std::string_view targetHost, std::string_view proxyHost) {
  auto parsed = boost::urls::parse_uri_reference(rawURL);
  // Boost.URL 1.81 takes "http://[::1]:3000x" for an authority and the path
  // "x", which no authority can be followed by; setting the authority would
  // then add a "/" to the path.
  bool sound = parsed && (!parsed->has_authority() || parsed->encoded_path().empty() ||
                          parsed->encoded_path().starts_with('/'));
  if (!sound) return rewriteUnparsedURL(rawURL, targetHost, proxyHost);
  std::string_view hostPort = parsed->encoded_host_and_port();
  if (!parsed->has_authority() || hostPort.empty() || hostPort != targetHost) return std::string(rawURL);
  try {
    boost::urls::url u(*parsed);
    u.set_scheme("http");
    std::string authority(proxyHost);
    if (u.has_userinfo()) authority = std::string(u.encoded_userinfo()) + "@" + authority;
    u.set_encoded_authority(authority);
    return std::string(u.buffer());
  } catch (const std::exception&) {
    // Only a malformed proxyHost gets here; the browser then keeps the target's URL.
    return std::string(rawURL);
  }
}

std::string rewriteCookieDomain(std::string_view cookie, std::string_view targetHostName) {
  const std::string host = ToLower(targetHostName);
  std::string out;
  bool first = true;
  // The first part is the cookie's name and value, never an attribute, even
  // for a cookie named "domain".
  for (size_t start = 0;;) {
    size_t end = std::min(cookie.find(';', start), cookie.size());
    std::string_view part = cookie.substr(start, end - start);
    std::string attr = ToLower(TrimSpace(part));
    bool drop = false;
    if (start > 0 && attr.starts_with("domain=")) {
      std::string_view domain = std::string_view(attr).substr(7);
      if (domain.starts_with('.')) domain.remove_prefix(1);
      drop = host.find(domain) != std::string::npos || domain.find(host) != std::string_view::npos;
    }
    if (!drop) {
      if (!first) out += ';';
      out.append(part);
      first = false;
    }
    if (end == cookie.size()) break;
    start = end + 1;
  }
  return out;
}

std::string rewriteURLsInBody(std::string_view body, std::string_view targetHost, std::string_view proxyHost) {
  if (targetHost.empty()) return std::string(body);
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '/') out += '\\';
      out += c;
    }
    return out;
  };
  const std::string proxy = "http://" + std::string(proxyHost);
  const std::string escapedProxy = escape(proxy);
  const std::string host(targetHost), escapedHost = escape(targetHost);
  const std::pair<std::string, const std::string*> patterns[] = {
      {"https://" + host, &proxy},
      {"http://" + host, &proxy},
      {"https:\\/\\/" + escapedHost, &escapedProxy},
      {"http:\\/\\/" + escapedHost, &escapedProxy},
  };
  // One left-to-right pass: replaced text is never scanned again, so a proxy
  // origin that begins with the target's ("localhost:80" behind
  // "localhost:8080") is not rewritten a second time.
  std::string out;
  size_t copied = 0;
  // memmem, not string_view::find: the latter stops at every 'h' of the text.
  // An empty view may have no data at all, which memmem must not be given.
  auto next = [&](size_t from) -> size_t {
    if (body.size() - from < 4) return std::string_view::npos;
    const void* hit = memmem(body.data() + from, body.size() - from, "http", 4);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - body.data()) : std::string_view::npos;
  };
  for (size_t at = next(0); at != std::string_view::npos; at = next(at)) {
    bool replaced = false;
    for (const auto& [from, to] : patterns) {
      if (body.substr(at).starts_with(from)) {
        if (copied == 0) out.reserve(body.size() + body.size() / 4);
        out.append(body.substr(copied, at - copied)).append(*to);
        at += from.size();
        copied = at;
        replaced = true;
        break;
      }
    }
    if (!replaced) at += 4;
  }
  if (copied == 0) return std::string(body);
  out.append(body.substr(copied));
  return out;
}

Result<std::optional<std::string>> decodeHTMLBody(std::string_view contentEncoding, std::string&& body,
                                                  size_t maxSize) {
  const std::string encoding = ToLower(contentEncoding);
  Format format;
  if (encoding.find("gzip") != std::string::npos) format = Format::kGzip;
  else if (encoding.find("deflate") != std::string::npos) format = hasZlibHeader(body) ? Format::kZlib : Format::kRaw;
  else if (TrimSpace(encoding).empty()) return std::optional<std::string>(std::move(body));
  else return std::optional<std::string>();
  // Bodiless answers (HEAD, 304) keep their encoding header but have nothing
  // to decode.
  if (body.empty()) return std::optional<std::string>(std::move(body));
  auto decoded = inflateBody(body, format, maxSize);
  if (!decoded) return Fail(decoded.error());
  switch (decoded->state) {
    case Inflated::kTooLarge:
      return std::optional<std::string>();
    case Inflated::kHeaderUnread:
      return std::optional<std::string>(std::move(body));
    case Inflated::kDone:
      break;
  }
  return std::optional<std::string>(std::move(decoded->out));
}

}  // namespace zelk::proxy
