// The proxy server's state, shared by its listening half (server.cpp) and
// its forwarding half (forward.h: upstream.cpp, forward.cpp, session.cpp,
// forward_headers.cpp). Only those files and their tests include it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/context.h"
#include "internal/base/task_log.h"
#include "internal/proxy/capture_store.h"
#include "internal/proxy/panel_budget.h"
#include "internal/proxy/server.h"

namespace zelk::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// The parts of the target URL that forwarding and rewriting use.
struct Target {
  std::string text;      // as configured
  std::string scheme;    // "http" or "https"
  std::string host;      // host with port when the URL has one: "localhost:3000"
  std::string hostName;  // without port
  std::string port;      // the port to connect to (the scheme's default when absent)
  std::string path;      // the base path, may be empty
  std::string query;     // without "?", may be empty
};

// One upstream connection, kept for reuse between requests.
struct Upstream;
// One page's metrics WebSocket.
struct MetricsConn;
// The pages' speech-to-text sessions (voice_relay.h).
class VoiceRelays;
// One page's metrics connection as its messages see it: where answers to
// the page go, and what it has used of its budget for typed text. Touched
// by one message at a time (the connection's reader waits for each).
struct PageLink {
  std::string connID;
  std::function<void(std::string frame)> reply;  // queues a frame to the page
  PanelBudget panel;
  // Refusals are logged at most once per window, with a count of the rest.
  std::optional<SteadyTime> lastRefusalLogged;
  int refusalsNotLogged = 0;
};
// Executions waiting for a page's answer (pending_execs.h).
struct PendingExecs;
std::shared_ptr<PendingExecs> NewPendingExecs();

// Idle keep-alive connections to the target.
class UpstreamPool {
 public:
  // probe: look at each candidate for a close by the target first (costs a
  // system call); callers that can replay a failed request skip it.
  std::shared_ptr<Upstream> Take(bool probe);
  void Put(std::shared_ptr<Upstream> conn);
  void CloseAll();

 private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mu_;
  std::vector<std::shared_ptr<Upstream>> idle_;
};

// Time limits of the proxy's network operations (connecting, waiting for
// response headers, a body that stops moving either way). One timer serves
// every limit of a proxy: it is set for the earliest deadline and moved only
// when a sooner one comes, so arming and disarming a request's limit costs no
// system call, and pushing a limit later (Extend) costs no lock either: the
// timer finds the new time when it goes off. An expired limit cancels the
// operations of its sockets on the executor that runs them.
class Deadlines {
 public:
  // What a limit's owner and the timer share.
  struct State {
    std::atomic<SteadyTime::rep> at;  // the deadline; the owner may move it later
    std::atomic<bool> fired{false};
    bool armed = true;  // read and written only on the owner's executor
  };
  struct Entry {
    asio::any_io_executor ex;  // the owner's, where the cancel runs
    std::weak_ptr<tcp::socket> upstream;
    std::weak_ptr<tcp::socket> client;
    std::shared_ptr<State> state;
  };
  using Handle = std::list<Entry>::iterator;

  // The loop may be constructed after this: the timer is made on first use.
  explicit Deadlines(asio::io_context& ioc) : ioc_(ioc) {}
  Handle Add(Entry entry);
  // Every added entry is removed by its owner, expired or not.
  void Remove(Handle h);
  // An entry's deadline was moved to at: sets the timer sooner when it would
  // go off after that. Checking needs no lock; the timer rarely moves.
  void MovedTo(SteadyTime::rep at) {
    if (at < armedAt_.load()) sooner(SteadyTime(SteadyTime::duration(at)));
  }
  // Drops the timer; its loop must have stopped. Entries may still come and
  // go (coroutine frames destroyed with the loop) but nothing expires.
  void Close();

 private:
  void armLocked(SteadyTime at);
  void expire();
  void sooner(SteadyTime at);

  asio::io_context& ioc_;
  std::mutex mu_;
  std::list<Entry> entries_;
  bool closed_ = false;
  std::optional<asio::steady_timer> timer_;
  std::optional<SteadyTime> armed_;
  // armed_ for lock-free readers; the largest value while the timer is not
  // set (or is going off).
  std::atomic<SteadyTime::rep> armedAt_{std::numeric_limits<SteadyTime::rep>::max()};
};

// One generation of the HTTP server: its listeners and the client
// connections it accepted. Each restart makes a new one.
struct HttpServer {
  struct Conn {
    std::function<void()> close;  // posts a close to the connection's strand
    bool idle = true;
  };
  explicit HttpServer(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  // The accept loops and every close of the listeners run here, never two
  // at once.
  asio::strand<asio::io_context::executor_type> strand;
  std::vector<tcp::acceptor> acceptors;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Conn> conns;
  uint64_t nextConn = 0;
  int active = 0;  // requests being handled
  bool shutdown = false;
  std::atomic<bool> ended{false};  // serving ended (shut down or failed)
};


struct ProxyServer::Impl {
  ProxyConfig config;
  Target target;
  std::unique_ptr<TrafficLogger> logger;
  std::unique_ptr<proxy::PageTracker> pageTracker;
  bool listenAll = false;

  mutable std::mutex addrMu;  // listenAddr, startTime, httpServer
  std::string listenAddr;
  std::chrono::steady_clock::time_point startTime{};
  std::shared_ptr<HttpServer> httpServer;

  std::atomic<bool> running{false};
  std::atomic<int64_t> requestSeq{0};
  std::mutex mu;  // serialises Start and Stop
  Context serverCtx;
  Context::CancelFunc cancelFunc;

  mutable std::mutex lastErrorMu;
  std::string lastError;

  Context ready;
  Context::CancelFunc fireReady;
  std::once_flag readyOnce;

  static constexpr int kMaxRestarts = 5;
  static constexpr std::chrono::seconds kRestartWindow{60};
  mutable std::mutex restartsMu;
  std::vector<SteadyTime> restarts;

  UpstreamPool pool;
  Deadlines deadlines{ioc};  // before the loop: frames the loop destroys still remove entries

  std::unique_ptr<proxy::OverlayNotifier> notifier;
  // The image files pages sent (screenshots, sketches), within their budget.
  std::unique_ptr<CaptureStore> captures;
  std::mutex wsMu;
  std::map<std::string, std::shared_ptr<MetricsConn>> wsConns;
  // Shared with the execution queues handed out: an execution leaves it when
  // its caller lets go of the queue, even after the server is gone.
  std::shared_ptr<PendingExecs> pendingExecs = NewPendingExecs();
  // Blocking work of metrics messages (image files, posts to the overlay),
  // kept off the event loop; each connection waits for its own.
  std::optional<asio::thread_pool> blocking;
  // Panel messages go to the overlay one at a time, in the order they came.
  std::once_flag panelOnce;
  std::optional<asio::strand<asio::thread_pool::executor_type>> panelPosts;
  // Work too heavy for the event loop (decoding and rewriting pages).
  std::optional<asio::thread_pool> compute;

  // Last, so it is destroyed first: pending coroutines die before the state
  // they refer to. One thread runs it: a second one cost 40% more CPU per
  // request in cross-thread wake-ups and locking, for no more throughput;
  // the heavy page work goes to the compute pool instead.
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // After the loop, so destroyed before it: closing the sessions still
  // queues their last frames to pages on it. Made at the first page.
  std::once_flag voiceOnce;
  std::shared_ptr<VoiceRelays> voice;

  void setLastError(std::string text);
  std::string nextRequestID() { return "req-" + std::to_string(++requestSeq); }

  // Serves one accepted client connection (forward.cpp).
  asio::awaitable<void> runSession(std::shared_ptr<HttpServer> server, tcp::socket socket);
  // The pages' metrics WebSocket (metrics.cpp).
  asio::awaitable<void> handleWebSocket(std::shared_ptr<tcp::socket> client,
                                        boost::beast::http::request<boost::beast::http::string_body> req);
  void handleMetricsMessage(const std::string& text, PageLink* page = nullptr);
  // Logs the page's panel message and hands it to the overlay off the
  // reader; the page hears what became of it (metrics.cpp).
  void handlePanelMessage(PanelMessage msg, const std::string& pageMsgID, PageLink* page);
  // Decodes an image data URL and saves it as a capture of the kind
  // ("screenshot" or "sketch"); returns the file's path.
  Result<std::string> saveScreenshot(std::string_view kind, const std::string& dataURL);
  // Sends one text frame to every page; returns how many got it.
  int sendToAll(const std::string& frame);
  // Accept loop of one listener (server.cpp).
  asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer> server, tcp::acceptor& acceptor);
  // A listener failed: restart within the limits or give up (server.cpp).
  void onServeFailure(const std::shared_ptr<HttpServer>& server, const std::string& error);
  // The restart itself, under mu, off the event loop (server.cpp).
  void restartAfter(const std::shared_ptr<HttpServer>& server, const std::string& error);
  void startServing(const std::shared_ptr<HttpServer>& server);
};

}  // namespace zelk::proxy
