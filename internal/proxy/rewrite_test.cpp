#include "internal/proxy/rewrite.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internal/proxy/scripts/bundle.h"

namespace zelk::proxy {
namespace {

// Compresses with zlib: windowBits 31 gives gzip, 15 zlib, -15 raw DEFLATE.
std::string compress(std::string_view data, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string gzip(std::string_view data) { return compress(data, 31); }

// A page that inflates to hundreds of times its compressed size, so decoding
// goes through many output buffers.
std::string bigPage() {
  std::string page = "<html><head></head><body>";
  for (int i = 0; page.size() < 2'000'000; ++i)
    page += "<p class=\"row\">https://localhost:3000/item/" + std::to_string(i % 1000) + "</p>\n";
  return page + "</body></html>";
}

// Only HTML responses are instrumented.
TEST(Rewrite, ShouldInject) {
  struct Case {
    std::string contentType;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"text/html", true},
                                         {"Text/HTML; charset=utf-8", true},
                                         {"application/json", false},
                                         {"application/xhtml+xml", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(ShouldInject(c.contentType), c.want);
  }
}

// The bundle goes to the first insertion point found, in a fixed order of
// preference; tags are matched case-sensitively.
TEST(Rewrite, InjectInstrumentation) {
  struct Case {
    std::string name, before, after;  // the body is before + after
  };
  const std::vector<Case> cases = {
      {"before </head>", "<html><head><title>t</title>", "</head><body></body></html>"},
      {"after <head>", "<html><head>", "<title>t</title><body></body>"},
      {"after <body> with attributes", "<p>x</p><body class=\"main\" data-x='1'>", "<p>hi</p></body>"},
      {"after <html>", "<html lang=\"en\">", "<p>hi</p>"},
      {"unclosed <body> tag: <html>", "<html>", "text<body"},
      {"fragment: at the start", "", "<p>fragment</p>"},
      {"upper-case tags: at the start", "", "<HTML><HEAD></HEAD><BODY></BODY></HTML>"},
      {"empty body", "", ""},
  };
  const std::string& bundle = scripts::GetCombinedScript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InjectInstrumentation(c.before + c.after), c.before + bundle + c.after);
  }
  // A page that already carries the bundle gets it again.
  std::string twice = InjectInstrumentation(InjectInstrumentation("<head></head>"));
  EXPECT_EQ(twice, "<head>" + bundle + bundle + "</head>");
}

// The browser sees the proxy's port whatever address the proxy listens on.
TEST(Rewrite, GetProxyHost) {
  struct Case {
    std::string listen, want;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:18080", "localhost:18080"},
                                         {":9000", "localhost:9000"},
                                         {"[::1]:4000", "localhost:4000"},
                                         {"localhost", "localhost:8080"}}) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(getProxyHost(c.listen), c.want);
  }
}

// Redirects to the target move to the proxy over http; anything else is left.
TEST(Rewrite, RewriteURL) {
  struct Case {
    std::string target, raw, want;
  };
  const std::string proxy = "localhost:18080";
  const std::vector<Case> cases = {
      {"localhost:3000", "http://localhost:3000/login?next=%2Fa#top", "http://localhost:18080/login?next=%2Fa#top"},
      {"localhost:3000", "https://localhost:3000/x", "http://localhost:18080/x"},
      {"localhost:3000", "http://localhost:3000", "http://localhost:18080"},
      {"localhost:3000", "//localhost:3000/x", "http://localhost:18080/x"},
      {"localhost:3000", "http://user:pw@localhost:3000/x", "http://user:pw@localhost:18080/x"},
      {"example.test", "https://example.test/a", "http://localhost:18080/a"},
      // Not the target's host and port exactly.
      {"localhost:3000", "http://localhost:3001/x", "http://localhost:3001/x"},
      {"localhost:3000", "http://localhost/x", "http://localhost/x"},
      {"example.test", "https://example.test:8443/a", "https://example.test:8443/a"},
      {"localhost:3000", "https://other.example/x", "https://other.example/x"},
      // Relative and unparsable values.
      {"localhost:3000", "/dashboard", "/dashboard"},
      {"localhost:3000", "dashboard?x=1", "dashboard?x=1"},
      {"localhost:3000", "http://[::1/x", "http://[::1/x"},
      // A port followed by neither a path nor its end: not the target's.
      {"[::1]:3000", "http://[::1]:3000x?y#z", "http://[::1]:3000x?y#z"},
      // Not RFC 3986, yet browsers follow it: still moved.
      {"localhost:3000", "http://localhost:3000/caf\xc3\xa9 menu", "http://localhost:18080/caf\xc3\xa9 menu"},
      {"localhost:3000", "http://other/caf\xc3\xa9 menu", "http://other/caf\xc3\xa9 menu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rewriteURL(c.raw, c.target, proxy), c.want);
  }
}

// Domain attributes naming the target go, others stay; spacing is kept.
// The cookie's own name and value are never taken for an attribute.
TEST(Rewrite, RewriteCookieDomain) {
  struct Case {
    std::string host, cookie, want;
  };
  const std::vector<Case> cases = {
      {"example.test", "sid=1; Domain=.example.test; Path=/", "sid=1; Path=/"},
      {"example.test", "sid=1; DOMAIN=EXAMPLE.TEST", "sid=1"},
      {"example.test", "sid=1;Path=/;  domain=app.example.test ;HttpOnly", "sid=1;Path=/;HttpOnly"},
      {"app.example.test", "sid=1; Domain=.example.test", "sid=1"},
      {"localhost", "sid=1; Domain=localhost; Secure", "sid=1; Secure"},
      {"example.test", "sid=1; Domain=.other.site; Path=/", "sid=1; Domain=.other.site; Path=/"},
      {"example.test", "sid=1; Path=/domain=x", "sid=1; Path=/domain=x"},
      {"example.test", "sid=1", "sid=1"},
      // A cookie named "domain" keeps its name and value.
      {"example.test", "domain=example.test; Domain=example.test; Path=/", "domain=example.test; Path=/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    EXPECT_EQ(rewriteCookieDomain(c.cookie, c.host), c.want);
  }
}

// Absolute links to the target, plain and JSON-escaped, point at the proxy.
TEST(Rewrite, RewriteURLsInBody) {
  struct Case {
    std::string target, body, want;
  };
  const std::vector<Case> cases = {
      {"localhost:3000", R"(<a href="https://localhost:3000/a">a</a> <img src="http://localhost:3000/i.png">)",
       R"(<a href="http://localhost:18080/a">a</a> <img src="http://localhost:18080/i.png">)"},
      {"localhost:3000", R"(<script>var c = {"api":"https:\/\/localhost:3000\/v1","ws":"http:\/\/localhost:3000"};</script>)",
       R"(<script>var c = {"api":"http:\/\/localhost:18080\/v1","ws":"http:\/\/localhost:18080"};</script>)"},
      {"localhost:3000", "https://cdn.example/x http://localhost:3001/ HTTPS://localhost:3000/",
       "https://cdn.example/x http://localhost:3001/ HTTPS://localhost:3000/"},
      // The proxy's origin begins with the target's: rewritten once only.
      {"localhost:1808", "https://localhost:1808/a http://localhost:1808/b",
       "http://localhost:18080/a http://localhost:18080/b"},
      {"", "http://localhost:3000/", "http://localhost:3000/"},
      {"localhost:3000", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(rewriteURLsInBody(c.body, c.target, "localhost:18080"), c.want);
  }
  // A view of no data at all (caught by the undefined-behaviour sanitizer).
  EXPECT_EQ(rewriteURLsInBody(std::string_view(), "localhost:3000", "localhost:18080"), "");
}

// gzip, zlib-wrapped and raw DEFLATE bodies decode to the page; plain
// bodies pass; other encodings are declined.
TEST(DecodeHTMLBody, Encodings) {
  const std::string small = "<html><head></head><body>hello</body></html>";
  const std::string big = bigPage();
  struct Case {
    std::string name, encoding, body;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", "", small, small},
      {"blank", " ", small, small},
      {"gzip", "gzip", gzip(small), small},
      {"gzip upper case", "GZIP", gzip(small), small},
      {"gzip large", "gzip", gzip(big), big},
      {"gzip members", "gzip", gzip("<p>one</p>") + gzip("<p>two</p>"), "<p>one</p><p>two</p>"},
      {"gzip trailing bytes", "gzip", gzip(small) + "\n\n", small},
      {"deflate raw", "deflate", compress(small, -15), small},
      {"deflate raw large", "deflate", compress(big, -15), big},
      {"deflate zlib-wrapped", "deflate", compress(small, 15), small},
      {"empty gzip", "gzip", "", ""},
      {"empty deflate", "deflate", "", ""},
      {"brotli", "br", "\x0b\x02\x80", std::nullopt},
      {"identity", "identity", small, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeHTMLBody(c.encoding, std::string(c.body));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_TRUE(**got == *c.want) << "decoded " << (*got)->size() << " bytes";
    }
  }
}

// A gzip body whose header cannot be read is taken as not encoded; one that
// breaks after a good header is an error.
TEST(DecodeHTMLBody, BrokenGzip) {
  const std::string page = "<html><body>" + std::string(2000, 'x') + "</body></html>";
  const std::string good = gzip(page);

  std::string badFlags = good;
  badFlags[3] = '\xe0';  // reserved flag bits
  for (const std::string& body : {page, std::string("\x1f\x8b\x08\x00", 4), badFlags}) {
    SCOPED_TRACE(body.substr(0, 16));
    auto got = decodeHTMLBody("gzip", std::string(body));
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(**got == body);
  }

  std::string badBlock = good;
  badBlock[10] = '\x07';  // final block of the reserved type 3, just after the header
  std::string badCRC = good;
  badCRC[good.size() - 8] ^= 0x01;
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases = {
      {"corrupt data", badBlock, "flate: corrupt input before offset 11 (invalid block type)"},
      {"truncated", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"header only", good.substr(0, 10), "unexpected EOF"},
      {"bad checksum", badCRC, "gzip: invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeHTMLBody("gzip", std::string(c.body));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }

  auto raw = decodeHTMLBody("deflate", std::string("\x07\x00", 2));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "flate: corrupt input before offset 1 (invalid block type)");
}

// Inflation stops one byte past the limit: a page that would grow larger is
// refused (nullopt) and its encoded body is left as it was; a page of
// exactly the limit decodes.
TEST(DecodeHTMLBody, SizeLimit) {
  const std::string page = "<html>" + std::string(300000, 'z') + "</html>";
  struct Case {
    std::string name, encoding, body;
  };
  const std::vector<Case> cases = {
      {"gzip", "gzip", gzip(page)},
      {"deflate", "deflate", compress(page, -15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t limit : {size_t{4096}, page.size() - 1}) {
      SCOPED_TRACE(limit);
      std::string body = c.body;
      auto got = decodeHTMLBody(c.encoding, std::move(body), limit);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_FALSE(got->has_value());
      EXPECT_TRUE(body == c.body);
    }
    auto exact = decodeHTMLBody(c.encoding, std::string(c.body), page.size());
    ASSERT_TRUE(exact && exact->has_value());
    EXPECT_TRUE(**exact == page);
  }
}

}  // namespace
}  // namespace zelk::proxy
