// Our HTTPS and WSS client for the outside services (LLM providers, the
// speech-to-text relay): Beast over Asio SSL with OpenSSL, the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR apply), peer and host-name
// verification and SNI always on, a deadline on each step (connect,
// handshake, writing the request, each read) and a cap on what is read.
// Plain http:// is accepted for loopback hosts only, for local fakes and
// gateways. The header is free of Boost so that includers stay cheap.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace zelk::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Timeouts {
  std::chrono::milliseconds Connect{10'000};    // name resolution and TCP connect
  std::chrono::milliseconds Handshake{10'000};  // TLS (and WebSocket) handshake
  std::chrono::milliseconds Write{30'000};      // sending the whole request
  std::chrono::milliseconds Read{120'000};      // each read while no byte arrives
};

struct Request {
  std::string Method = "GET";
  std::string URL;  // https://host[:port]/path?query, or http:// to a loopback host
  Headers Header;   // besides Host, User-Agent and Content-Length
  std::string Body;
  Timeouts Deadlines;
  // The most bytes of body accepted; a larger answer is ErrResponseTooLarge.
  std::size_t MaxResponseBytes = 8 << 20;
};

struct Response {
  int Status = 0;
  Headers Header;
  std::string Body;
  // The value of the first header of that name (case-blind), or empty.
  std::string Get(std::string_view name) const;
};

// Sentinels a caller decides on.
inline constexpr ErrorId ErrResponseTooLarge{"response too large"};
inline constexpr ErrorId ErrTLS{"TLS handshake failed"};
inline constexpr ErrorId ErrTimeout{"i/o timeout"};
inline constexpr ErrorId ErrBadURL{"invalid URL"};

// One request on a new connection. Blocks the calling thread until the
// answer is read, a step's deadline passes (ErrTimeout), or ctx ends (its
// error). The context's deadline bounds the whole exchange.
Result<Response> Fetch(const Context& ctx, const Request& request);

// A WebSocket client connection (wss://, or ws:// to a loopback host). One
// Read and one Write may run on two threads at once; each is bounded by its
// timeout. Cancel() (any thread) makes a blocked Read or Write return;
// Close() and the destructor end the connection and must not race a Read or
// Write on another thread: Cancel, let them return, then Close.
class WebSocket {
 public:
  struct Options {
    Headers Header;                       // extra handshake headers (authorisation)
    std::vector<std::string> Subprotocols;  // offered in Sec-WebSocket-Protocol
    Timeouts Deadlines;
    std::size_t MaxMessageBytes = 16 << 20;
  };
  struct Message {
    bool Binary = false;
    std::string Data;
  };

  static Result<WebSocket> Dial(const Context& ctx, const std::string& url, const Options& options);

  WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The subprotocol the server chose, or empty.
  const std::string& Subprotocol() const;
  Result<> WriteText(std::string_view text);
  Result<> WriteBinary(std::string_view data);
  // The next message; ErrEOF once the peer has closed normally. The read
  // timeout applies while nothing arrives.
  Result<Message> Read();
  // Closes the socket at once; a pending Read or Write fails.
  void Cancel();
  // Sends a close frame (normal closure) and ends the connection.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::net
