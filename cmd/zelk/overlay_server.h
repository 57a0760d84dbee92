// The wrapper's control server: a small HTTP and WebSocket interface on a
// Unix socket through which other processes of this user type text and keys
// into the wrapped AI tool, deliver page events (panel messages, sketches)
// that are typed in as if the user had written them, and send toasts to the
// connected WebSocket clients. It writes to the master side of the child's
// pseudo-terminal and never reads from it. Messages are typed one whole
// message at a time, in the order they arrive (typist.h).
//
// Only our own user may use it: the socket is created with mode 0600, a
// connection from another user id is closed without a reply, and a file at
// the socket path that is not our own socket is never removed.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace zelk::cli {

// $XDG_RUNTIME_DIR/korvane-overlay.sock, else korvane-overlay-UID.sock
// under $TMPDIR (or /tmp): RuntimeSocketPath("korvane-overlay").
std::string DefaultOverlaySocketPath();

class Overlay {
 public:
  struct Impl;
  explicit Overlay(std::unique_ptr<Impl> impl);
  // Stops the server when it is still serving.
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Takes the socket path over (a stale socket of ours there is removed, any
  // other file there is an error) and serves on it in the background until
  // Stop.
  Result<> Start();
  // Waits at most 2 s for requests in progress (typing still going on after
  // that is cut short), closes every connection and removes the socket file.
  // Safe to call more than once, and after a failed Start. Not to be called
  // from a request of this server.
  void Stop();
  const std::string& SocketPath() const;

  // Sends {"type": type, "payload": payload} as one text frame to every
  // WebSocket client; callable from any thread, and a no-op once stopped.
  void Broadcast(const std::string& type, const nlohmann::ordered_json& payload);
  // Types the text into the tool in one write, in turn with the other
  // messages, its control characters taken out and no Enter after it: the
  // user decides whether to send it. Callable from any thread; a no-op
  // when the server is not serving.
  void Paste(std::string text);
  // Stops the text being typed and drops the waiting ones (the user's
  // cancel); later messages are typed as usual. Callable from any thread.
  void CancelTyping();

 private:
  std::unique_ptr<Impl> impl_;
};

// ptmxFd is the master side of the child's pseudo-terminal; it stays the
// caller's to close (after Stop). -1 means there is none and typing writes
// nothing. An empty socketPath means DefaultOverlaySocketPath(), or, while
// another wrapper listens there, a path of this process's own
// (RuntimeSocketPath("korvane-overlay-PID")): a second wrapper must not take
// the first one's socket away.
std::unique_ptr<Overlay> NewOverlay(std::string socketPath, int ptmxFd);

}  // namespace zelk::cli
