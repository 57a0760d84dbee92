/*
 * Checks the header helpers through tables of inputs and expected results, with requests and
 * header sets built in memory. The tests share no state and can run in any order. The header tests
 * lean on each other's subject: RemoveHopByHop is judged by what JoinHeaders lists afterwards, so
 * a fault in JoinHeaders can fail both.
 */
#include "internal/proxy/forward_headers.h"

#include <gtest/gtest.h>

#include "internal/proxy/server_impl.h"

namespace zelk::proxy {
namespace {

namespace http = boost::beast::http;

TEST(ForwardHeaders, CanonicalKey) {
  // The last two names must come back unchanged, one for its space and one for its bytes above
  // 0x7e. "x--y" shows that every hyphen, even after another, capitalises what follows.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"etag", "Etag"},
      {"x--y", "X--Y"},                 {"", ""},                               {"bad key", "bad key"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalKey(in), want) << in;
}

// Repeated headers are joined in order under their canonical name; Host is
// never among them, the framing headers only when asked for.
TEST(ForwardHeaders, JoinHeaders) {
  http::fields f;
  f.insert("host", "example.com");
  f.insert("accept", "text/html");
  f.insert("Accept", "*/*");
  f.insert("transfer-encoding", "chunked");
  f.insert("connection", "keep-alive");
  f.insert("x-custom", "1");
  EXPECT_EQ(JoinHeaders(f, false), (Headers{{"Accept", "text/html, */*"},
                                            {"Connection", "keep-alive"},
                                            {"Transfer-Encoding", "chunked"},
                                            {"X-Custom", "1"}}));
  EXPECT_EQ(JoinHeaders(f, true), (Headers{{"Accept", "text/html, */*"}, {"X-Custom", "1"}}));
}

// The hop-by-hop headers go, with the ones Connection names; an upgrade
// keeps Upgrade and Connection, keepFraming keeps Transfer-Encoding.
TEST(ForwardHeaders, RemoveHopByHop) {
  struct Case {
    bool upgrade, keepFraming;
    Headers want;
  };
  // Connection names X-Secret, so it goes in every case, though the upgrade case keeps the
  // Connection value whole and still lists it. Connection names transfer-encoding too, so the last
  // case passes only if keepFraming also holds against that list.
  const Case cases[] = {
      {false, false, {{"Accept", "*/*"}}},
      {true, false, {{"Accept", "*/*"}, {"Connection", "Upgrade, X-Secret, transfer-encoding"}, {"Upgrade", "websocket"}}},
      {false, true, {{"Accept", "*/*"}, {"Transfer-Encoding", "chunked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "upgrade " << c.upgrade << " keepFraming " << c.keepFraming);
    // Built anew for each case, since RemoveHopByHop edits the fields in place.
    http::fields f;
    f.insert("Accept", "*/*");
    f.insert("Connection", "Upgrade, X-Secret, transfer-encoding");
    f.insert("Upgrade", "websocket");
    f.insert("X-Secret", "s");
    f.insert("Keep-Alive", "timeout=5");
    f.insert("Proxy-Authorization", "Basic x");
    f.insert("TE", "trailers");
    f.insert("Trailer", "X-Sum");
    f.insert("Transfer-Encoding", "chunked");
    RemoveHopByHop(f, c.upgrade, c.keepFraming);
    // Passing false keeps the framing headers in the comparison; with true, a Connection or
    // Keep-Alive left behind would go unnoticed.
    EXPECT_EQ(JoinHeaders(f, false), c.want);
  }
}

// One slash between the base path and the request path; both queries kept.
TEST(ForwardHeaders, UpstreamTarget) {
  struct Case {
    std::string path, query, request, want;
  };
  // A request of "a" has no scheme and does not parse as a URI, so it is joined as a plain path.
  // In the last case the host and port of the absolute form are dropped and only "/p/q?z=2"
  // remains.
  const Case cases[] = {
      {"", "", "/", "/"},
      {"", "", "/a/b?x=1", "/a/b?x=1"},
      {"/base", "", "/a", "/base/a"},
      {"/base/", "", "/a", "/base/a"},
      {"/base/", "", "a", "/base/a"},
      {"/base", "", "a", "/base/a"},
      {"/base", "k=v", "/a?x=1", "/base/a?k=v&x=1"},
      {"/base", "k=v", "/a", "/base/a?k=v"},
      {"", "", "http://other:1/p/q?z=2", "/p/q?z=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " ? " + c.query + " + " + c.request);
    Target t;
    t.path = c.path;
    t.query = c.query;
    EXPECT_EQ(UpstreamTarget(t, c.request), c.want);
  }
}

TEST(ForwardHeaders, IsWebSocketRequest) {
  struct Case {
    std::string upgrade, connection;
    bool want;
  };
  // Each header is needed: the third case fails on Connection alone and the fourth on Upgrade
  // alone.
  const Case cases[] = {
      {"websocket", "Upgrade", true},
      {"WebSocket", "keep-alive, upgrade", true},
      {"websocket", "keep-alive", false},
      {"h2c", "Upgrade", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Request req(http::verb::get, "/ws", 11);
    // An empty string leaves the header out altogether, so the last case covers a request with
    // neither header.
    if (!c.upgrade.empty()) req.set(http::field::upgrade, c.upgrade);
    if (!c.connection.empty()) req.set(http::field::connection, c.connection);
    EXPECT_EQ(IsWebSocketRequest(req), c.want) << c.upgrade << " / " << c.connection;
  }
}

}  // namespace
}  // namespace zelk::proxy
