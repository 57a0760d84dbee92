// The control server's state, shared by its lifecycle and connections
// (overlay_server.cpp) and its routes (overlay_routes.cpp).
//
// The server runs on its own event loop thread. Every write to the
// pseudo-terminal goes through the typist (typist.h), which keeps whole
// messages together and writes off the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "cmd/zelk/overlay_server.h"
#include "cmd/zelk/typist.h"
#include "internal/base/json.h"
#include "internal/base/unix_socket.h"

namespace zelk::cli {

namespace overlay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using local = asio::local::stream_protocol;
using ojson = nlohmann::ordered_json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct ProxyEvent;

struct WsClient {
  explicit WsClient(local::socket socket) : ws(std::move(socket)) {}
  websocket::stream<local::socket> ws;
  // Frames waiting to be written; touched only on the event loop, which
  // keeps one write in flight per connection.
  std::deque<std::string> queue;
  size_t queuedBytes = 0;
  bool writing = false;
};

}  // namespace overlay

struct Overlay::Impl {
  using Request = overlay::Request;
  using Response = overlay::Response;
  using local = overlay::local;
  using ojson = overlay::ojson;

  Impl(std::string path, int fd) : socketPath(std::move(path)), ptmx(fd) {}
  ~Impl();

  // What the wrapper hands over.
  std::string socketPath;
  int ptmx = -1;

  // Lifecycle, guarded by lifeMu.
  std::mutex lifeMu;
  bool started = false;
  bool stopped = false;
  // The socket file this server bound, so that Stop removes that one and
  // not one that another wrapper has since put at the path.
  UnixSocketFile socketFile;

  // Event-loop state: touched only on the loop's thread.
  std::optional<local::acceptor> listener;
  std::set<std::shared_ptr<overlay::WsClient>> clients;
  struct HttpConn {
    std::shared_ptr<local::socket> socket;
    bool idle = true;
  };
  std::map<uint64_t, HttpConn> conns;
  uint64_t nextConn = 0;
  bool shuttingDown = false;

  // Requests being handled, for the graceful part of Stop.
  std::mutex activeMu;
  std::condition_variable activeCv;
  int active = 0;

  // Set by start; Stop cuts its typing short when the grace period is over.
  std::optional<Typist> typist;
  // Last, so it is destroyed first: suspended coroutines die while the
  // state they refer to still exists.
  boost::asio::io_context ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;

  Result<> start();
  void stop();

  // overlay_server.cpp: connections.
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(std::shared_ptr<local::socket> socket, uint64_t id);
  boost::asio::awaitable<void> handleWebSocket(local::socket socket, Request req);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  // On the event loop.
  void broadcastFrame(const std::string& frame);
  boost::asio::awaitable<void> drain(std::shared_ptr<overlay::WsClient> client);

  // overlay_routes.cpp: what requests and messages do.
  boost::asio::awaitable<Response> route(const Request& req);
  Response handleHealth(const Request& req);
  boost::asio::awaitable<Response> handleType(const Request& req);
  boost::asio::awaitable<Response> handleKey(const Request& req);
  Response handleToast(const Request& req);
  boost::asio::awaitable<Response> handleEvent(const Request& req);
  // One message of a WebSocket client, as text.
  boost::asio::awaitable<void> handleClientText(const std::string& text);
  // False when the event's text found no room in the typing queue.
  boost::asio::awaitable<bool> processProxyEvent(const overlay::ProxyEvent& event);
  // False when the text found no room in the typing queue.
  boost::asio::awaitable<bool> typeText(std::string text, bool enter, bool instant);
  boost::asio::awaitable<void> write(std::string bytes);

  void beginRequest() {
    std::lock_guard lock(activeMu);
    ++active;
  }
  void endRequest() {
    {
      std::lock_guard lock(activeMu);
      --active;
    }
    activeCv.notify_all();
  }
  // Runs fn on the event loop and waits for it.
  void onLoop(std::function<void()> fn);
};

}  // namespace zelk::cli
