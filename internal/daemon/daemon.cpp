/*
 * Runs the daemon behind a Unix socket: one thread accepts clients, each client gets a thread of
 * its own that reads messages, dispatches them and writes replies, and a third kind of thread
 * drops overlay endpoints that stopped answering. Daemon::Impl holds what the connections share:
 * the process and proxy managers, the overlay stack, the client table and the optional state file.
 * Start must succeed before clients are served. Stop runs once, whether called directly, from the
 * destructor or through a SHUTDOWN command, and takes things down in a fixed order that ends with
 * releasing Wait.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/unix_socket.h"
#include "internal/daemon/server.h"

namespace zelk::daemon {
namespace {

using namespace std::chrono_literals;

// How often registered overlay endpoints are tried while more than one is
// registered: a wrapper killed without unregistering hands page events back
// to the one before it within this time.
constexpr auto kOverlayCheckInterval = 2s;

void setSocketTimeout(int fd, int option, std::chrono::nanoseconds d) {
  // Zero or less leaves the socket without a timeout, so its calls may block without limit.
  if (d <= std::chrono::nanoseconds::zero()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // timeval wants whole seconds and a remainder below one million: 1.5 s is 1500000 us, which
  // gives tv_sec 1 and tv_usec 500000.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// writeRaw turns these errors into ErrConnectionClosed, which ends the loop in Handle without a
// log line. Any other send error is logged there as a command error.
bool isClosedErrno(int err) {
  return err == EPIPE || err == ECONNRESET || err == EBADF || err == ENOTCONN || err == ESHUTDOWN;
}

}  // namespace

// Null means that the verb takes no action word; dispatch uses this to choose handleAction. The
// pointer leads into a static map, so it stays valid after the call.
const std::vector<std::string>* ActionsOf(std::string_view verb) {
  using namespace protocol;
  using Words = std::vector<std::string>;
  // std::less<> lets find take a string_view without building a string. The order of the words is
  // the order clients see in valid_actions.
  static const std::map<std::string, Words, std::less<>> actions = {
      {std::string(kVerbProc),
       Words{std::string(kSubVerbStatus), std::string(kSubVerbOutput), std::string(kSubVerbStop),
             std::string(kSubVerbList), std::string(kSubVerbCleanupPort)}},
      {std::string(kVerbProxy),
       Words{std::string(kSubVerbStart), std::string(kSubVerbStop), std::string(kSubVerbStatus),
             std::string(kSubVerbList), std::string(kSubVerbExec), std::string(kSubVerbToast)}},
      {std::string(kVerbProxyLog),
       Words{std::string(kSubVerbQuery), std::string(kSubVerbClear), std::string(kSubVerbStats)}},
      {std::string(kVerbCurrentPage),
       Words{std::string(kSubVerbList), std::string(kSubVerbGet), std::string(kSubVerbClear)}},
      {std::string(kVerbOverlay), Words{std::string(kSubVerbSet), std::string(kSubVerbGet),
                                        std::string(kSubVerbClear), std::string(kSubVerbActivity)}},
  };
  auto it = actions.find(verb);
  return it == actions.end() ? nullptr : &it->second;
}

// ---- Daemon ----------------------------------------------------------------

Daemon::Impl::Impl(DaemonConfig cfg)
    : config(std::move(cfg)),
      pm(process::NewProcessManager(config.ProcessConfig)),
      proxym(std::make_unique<proxy::ProxyManager>()),
      sockMgr(SocketConfig{config.SocketPath, 0}) {
  // An empty path was resolved by sockMgr; taking it back makes the log and INFO name the real
  // socket.
  if (config.SocketPath.empty()) config.SocketPath = sockMgr.Path();
  // Two separate signals: ctx is cancelled when a stop begins and tells work to end, stoppedCtx
  // when the stop is complete, which is what Wait needs.
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
  std::tie(stoppedCtx, markStopped) = Context::WithCancel(Context::Background());
  std::string endpoint = config.OverlayEndpoint;
  if (config.EnableStatePersistence) {
    stateMgr = NewStateManager(StateManagerConfig{.StatePath = config.StatePath});
    if (auto r = stateMgr->Load(); !r) {
      Logf("[Daemon] state file not used, and left untouched (nothing is saved until the daemon restarts without "
           "it): {}",
           r.error());
    }
    // The endpoint saved there applies when the configuration names none.
    if (endpoint.empty()) endpoint = stateMgr->GetOverlayEndpoint();
  }
  // Set directly rather than through publishOverlayLocked: no proxy exists yet, and restoreProxies
  // hands the endpoint to each one it creates.
  if (!endpoint.empty()) {
    overlayStack.push_back(endpoint);
    overlayEndpoint.store(std::make_shared<const std::string>(endpoint));
  }
}

namespace {

// The port of a listen address such as ":8080" or "127.0.0.1:8080".
int portOfAddr(const std::string& addr) {
  // The last colon counts, so "[::1]:8080" gives 8080. Without a colon, or when the text after it
  // is not a number, the result is 0.
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : parseDecimal(std::string_view(addr).substr(colon + 1)).value_or(0);
}

}  // namespace

// Saves the port the proxy really listens on, not the one asked for, so that the next start tries
// the same address again. Does nothing without persistence.
void Daemon::Impl::rememberProxy(const proxy::ProxyConfig& config, const proxy::ProxyServer& running) {
  if (!stateMgr) return;
  stateMgr->AddProxy(PersistentProxyConfig{.ID = config.ID,
                                           .TargetURL = config.TargetURL,
                                           .Port = portOfAddr(running.ListenAddr()),
                                           .MaxLogSize = config.MaxLogSize,
                                           .Path = config.Path,
                                           .CreatedAt = {}});
}

void Daemon::Impl::forgetProxy(const std::string& id) {
  if (stateMgr) stateMgr->RemoveProxy(id);
}

void Daemon::Impl::rememberOverlayEndpoint(const std::string& endpoint) {
  if (stateMgr) stateMgr->SetOverlayEndpoint(endpoint);
}

// Start calls this before the accept thread exists, so no client command can create or stop a
// proxy meanwhile. An entry that fails is logged and skipped, and the rest are still tried.
void Daemon::Impl::restoreProxies() {
  if (!stateMgr) return;
  auto entries = stateMgr->GetProxies();
  if (entries.empty()) return;
  Logf("[Daemon] restoring {} proxies from state", entries.size());
  for (const auto& e : entries) {
    proxy::ProxyConfig cfg;
    cfg.ID = e.ID;
    cfg.TargetURL = e.TargetURL;
    cfg.ListenPort = e.Port;
    cfg.MaxLogSize = e.MaxLogSize;
    // rememberProxy does not save this setting, so a restored proxy gets it whatever it was
    // started with.
    cfg.AutoRestart = true;
    cfg.Path = e.Path;
    // As with PROXY START, only the proxy's own stop or the daemon's
    // shutdown ends it.
    auto created = proxym->Create(Context::Background(), cfg);
    if (!created) {
      Logf("[Daemon] failed to restore proxy {}: {}", e.ID, created.error());
      // A port that is busy right now may be free at the next start: such
      // an entry stays recorded. Any other failure would only repeat.
      if (!Is(created.error(), ErrAddressInUse)) stateMgr->RemoveProxy(e.ID);
      continue;
    }
    auto& p = **created;
    // The configuration passed to Create carries no overlay endpoint, so the new proxy has to be
    // told here.
    shareOverlayEndpoint(p);
    int port = portOfAddr(p.ListenAddr());
    Logf("[Daemon] restored proxy {} -> {} on port {}", e.ID, e.TargetURL, port);
    if (port != e.Port) {
      // The recorded port was busy and the proxy took another; the entry
      // keeps the recorded one, so the next start tries it again.
      Logf("[Daemon] proxy {}: port {} was busy; it stays recorded for the next start", e.ID, e.Port);
    }
  }
}

// Replaces the whole stack: earlier registrations are forgotten, and an empty endpoint leaves
// none. Returns how many proxies were told.
size_t Daemon::Impl::setOverlayEndpoint(std::string endpoint) {
  std::lock_guard lock(overlayMu);
  overlayStack.clear();
  if (!endpoint.empty()) overlayStack.push_back(std::move(endpoint));
  return publishOverlayLocked();
}

// The back of the stack is the endpoint in use. Erasing first keeps an endpoint from appearing
// twice: with [a, b], registering a again gives [b, a] and a takes over.
size_t Daemon::Impl::registerOverlay(const std::string& endpoint) {
  std::lock_guard lock(overlayMu);
  std::erase(overlayStack, endpoint);
  overlayStack.push_back(endpoint);
  return publishOverlayLocked();
}

// With [a, b], removing b makes a current and publishes it. Removing a leaves b current, so the
// proxies and the state file need no update.
void Daemon::Impl::unregisterOverlay(const std::string& endpoint) {
  std::lock_guard lock(overlayMu);
  bool wasNewest = !overlayStack.empty() && overlayStack.back() == endpoint;
  std::erase(overlayStack, endpoint);
  if (wasNewest) (void)publishOverlayLocked();
}

// The caller must hold overlayMu, so that two changes cannot reach the proxies in different
// orders. The newest endpoint goes to the atomic pointer, the state file and the listed proxies;
// older registrations are not saved.
size_t Daemon::Impl::publishOverlayLocked() {
  const std::string newest = overlayStack.empty() ? std::string() : overlayStack.back();
  // Null stands for unset. Readers load the pointer without overlayMu and keep their string alive
  // even if it is replaced meanwhile.
  overlayEndpoint.store(newest.empty() ? nullptr : std::make_shared<const std::string>(newest));
  rememberOverlayEndpoint(newest);
  auto proxies = proxym->List();
  for (const auto& p : proxies) p->SetOverlayEndpoint(newest);
  return proxies.size();
}

// Works in two phases, trying a copy of the stack without the lock and then removing under the
// lock what refused.
void Daemon::Impl::pruneOverlays() {
  std::vector<std::string> registered;
  {
    std::lock_guard lock(overlayMu);
    // A single endpoint is kept even if it refuses, as there is no other to fall back on.
    if (overlayStack.size() < 2) return;
    registered = overlayStack;
  }
  // Tried without the lock: registrations go on meanwhile.
  std::vector<std::string> gone;
  for (const auto& endpoint : registered) {
    if (SocketRefuses(endpoint)) gone.push_back(endpoint);
  }
  if (gone.empty()) return;
  std::lock_guard lock(overlayMu);
  const std::string newest = overlayStack.back();
  // With [a, b, c] and a and c refusing, the loop removes a and passes over c; the step after it
  // removes c, and b is published. When all three refuse, a and b go and c stays.
  for (const auto& endpoint : gone) {
    if (overlayStack.size() < 2) break;
    // The newest goes last, so that it stays when every one refuses.
    if (endpoint != newest) std::erase(overlayStack, endpoint);
  }
  if (overlayStack.size() > 1 && std::ranges::find(gone, newest) != gone.end()) std::erase(overlayStack, newest);
  if (overlayStack.back() != newest) {
    Logf("[Daemon] overlay endpoint {} stopped answering; page events go to {}", newest, overlayStack.back());
    (void)publishOverlayLocked();
  }
}

// The proxy must already be listed in proxym. Under overlayMu a publish then comes either wholly
// before, and its endpoint is read here, or wholly after, and it finds the proxy in the list; no
// change is missed.
void Daemon::Impl::shareOverlayEndpoint(proxy::ProxyServer& proxy) {
  std::lock_guard lock(overlayMu);
  if (auto endpoint = overlayEndpoint.load()) proxy.SetOverlayEndpoint(*endpoint);
}

// The counters are read one after another, so they need not belong to the same instant.
DaemonInfo Daemon::Impl::info() const {
  DaemonInfo out;
  out.Version = std::string(kDaemonVersion);
  out.SocketPath = config.SocketPath;
  // The steady clock keeps the uptime right when the wall clock is changed.
  out.Uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  out.ClientCount = clientCount.load();
  out.ProcessInfo.Active = pm->ActiveCount();
  out.ProcessInfo.TotalStarted = pm->TotalStarted();
  out.ProcessInfo.TotalFailed = pm->TotalFailed();
  out.ProxyInfo.Active = proxym->ActiveCount();
  out.ProxyInfo.TotalStarted = proxym->TotalStarted();
  return out;
}

void Daemon::Impl::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stopping.load()) break;
      // A signal, or a client that left before it was accepted, says nothing about the listener,
      // so accept again at once.
      if (err == EINTR || err == ECONNABORTED) continue;
      Logf("Accept error: {}", ErrnoError(err));
      // A persistent failure (out of descriptors) must not spin the loop.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    Fd conn(fd);
    auto uid = PeerUid(conn.get());
    // Serves processes that run under the daemon's own effective user. A peer whose uid cannot be
    // read is dropped too; conn closes the descriptor when it goes out of scope.
    if (!uid || *uid != ::geteuid()) continue;  // closed without a reply
    // This thread alone raises clientCount, so the limit cannot be overrun between the check and
    // the increment. With a limit of 100, the 101st client is closed without a reply.
    if (config.MaxClients > 0 && clientCount.load() >= config.MaxClients) {
      Logf("Max clients reached, rejecting connection");
      continue;
    }
    int64_t id = ++nextID;
    auto connection = std::make_shared<Connection>(id, std::move(conn), *this);
    {
      // Listed before its thread starts, so that Stop, which joins this loop first, finds every
      // connection it has to close.
      std::lock_guard lock(clientsMu);
      clients.emplace(id, connection);
    }
    ++clientCount;
    // The count is raised before this call because the new thread may finish, and lower it again,
    // before Go returns. The captured shared_ptr keeps the connection alive while its thread runs.
    auto started = connections.Go([this, connection] {
      connection->Handle();
      std::lock_guard lock(clientsMu);
      clients.erase(connection->ID());
      --clientCount;
    });
    // No thread will do the cleanup in this case, so the table entry and the count are taken back
    // here.
    if (!started) {
      Logf("Cannot serve a connection: {}", started.error());
      std::lock_guard lock(clientsMu);
      clients.erase(id);
      --clientCount;
    }
  }
}

// The back pointer lets a SHUTDOWN command, which sees just the Impl, call Stop on the Daemon.
Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

std::unique_ptr<Daemon> New(DaemonConfig config) {
  // The constructor is private and open to this friend, which std::make_unique is not.
  return std::unique_ptr<Daemon>(new Daemon(std::make_unique<Daemon::Impl>(std::move(config))));
}

Daemon::~Daemon() {
  bool running;
  {
    std::lock_guard lock(impl_->shutdownMu);
    // A daemon that was never started, or whose stop has already begun, needs no Stop from here.
    running = impl_->running && !impl_->shutdown;
  }
  if (running) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)Stop(ctx);
  }
  std::thread shutdownThread;
  {
    std::lock_guard lock(impl_->shutdownMu);
    // Moved out so that the join happens without shutdownMu, which Stop on that thread may need;
    // joining under the lock could deadlock.
    shutdownThread = std::move(impl_->shutdownThread);
  }
  if (shutdownThread.joinable()) shutdownThread.join();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  if (impl_->overlayWatch.joinable()) impl_->overlayWatch.join();
  // Connection threads reference the daemon until their last step.
  impl_->connections.Wait();
}

Result<> Daemon::Start() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.shutdownMu);
    if (d.shutdown) return Fail(Error("daemon already shutdown"));
    if (d.running) return Fail(Error("daemon already started"));
  }
  // Clients can connect from here on, but they wait in the listen queue until the accept thread
  // runs, after the proxies are restored.
  auto fd = d.sockMgr.Listen();
  if (!fd) return Fail(Wrap("failed to create socket: %w", fd.error()));
  d.listener = std::move(*fd);
  d.started = std::chrono::steady_clock::now();
  Logf("Daemon started, listening on {}", d.config.SocketPath);
  d.restoreProxies();
  {
    std::lock_guard lock(d.shutdownMu);
    d.running = true;
  }
  d.acceptThread = std::thread([&d] { d.acceptLoop(); });
  d.overlayWatch = std::thread([&d] {
    while (!d.ctx.WaitFor(kOverlayCheckInterval)) d.pruneOverlays();
  });
  return {};
}

// A step that fails adds its error and the later steps still run; the errors come back joined. ctx
// limits the manager shutdowns and the wait for connections.
Result<> Daemon::Stop(const Context& ctx) {
  auto& d = *impl_;
  bool wasRunning;
  {
    std::lock_guard lock(d.shutdownMu);
    // A later call reports success at once, even while the first is still working. Use Wait to
    // learn when the stop is complete.
    if (d.shutdown) return {};
    d.shutdown = true;
    wasRunning = d.running;
  }
  Logf("Daemon stopping...");
  // Must come before the listener is shut down: acceptLoop checks this flag when accept fails, and
  // would otherwise log the error and try again.
  d.stopping = true;
  d.cancel();
  // Shutting the listener down wakes the blocked accept, which then leaves.
  // No connection is accepted after this, so every open one is closed below.
  if (wasRunning) {
    ::shutdown(d.listener.get(), SHUT_RDWR);
    // A thread cannot join itself, hence the comparison of ids.
    if (d.acceptThread.joinable() && d.acceptThread.get_id() != std::this_thread::get_id()) d.acceptThread.join();
    // The cancel above wakes this thread from its wait; a check already under way is finished
    // first.
    if (d.overlayWatch.joinable()) d.overlayWatch.join();
  }
  // Copied so that Close runs without clientsMu. Close may have to wait for a reply in progress,
  // and ending connections need clientsMu to remove themselves.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(d.clientsMu);
    for (auto& [id, conn] : d.clients) open.push_back(conn);
  }
  for (auto& conn : open) conn->Close();

  std::vector<Error> errs;
  // With persistence the proxies come back at the next start, and so do
  // their pages' image files.
  if (auto r = d.proxym->Shutdown(ctx, /*keepCaptures=*/d.stateMgr != nullptr); !r) {
    errs.push_back(Wrap("proxy manager: %w", r.error()));
  }
  if (auto r = d.pm->Shutdown(ctx); !r) errs.push_back(Wrap("process manager: %w", r.error()));
  if (auto r = d.connections.Wait(ctx); !r) errs.push_back(r.error());
  // A change made less than one save interval ago is written now. Proxies
  // stopped by this shutdown stay recorded, to come back at the next start.
  if (d.stateMgr) {
    if (auto r = d.stateMgr->Flush(); !r) Logf("[Daemon] failed to save state: {}", r.error());
  }
  // A daemon whose Start was refused, because another one answers on the path, must not clean up
  // that other one's socket and PID file.
  if (wasRunning) {
    d.listener.Close();
    if (auto r = d.sockMgr.Close(); !r) errs.push_back(Wrap("socket cleanup: %w", r.error()));
  }
  Logf("Daemon stopped");
  // Comes after the socket cleanup, so whoever returns from Wait finds that step done.
  d.markStopped();
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

// Waits on stoppedCtx, because ctx is already cancelled at the beginning of Stop.
void Daemon::Wait() { impl_->stoppedCtx.Wait(); }

Context Daemon::Token() const { return impl_->ctx; }

DaemonInfo Daemon::Info() const { return impl_->info(); }

process::ProcessManager& Daemon::ProcessManager() const { return *impl_->pm; }

daemon::StateManager* Daemon::StateManager() const { return impl_->stateMgr.get(); }

proxy::ProxyManager& Daemon::ProxyManager() const { return *impl_->proxym; }

std::string Daemon::OverlayEndpoint() const {
  auto p = impl_->overlayEndpoint.load();
  return p ? *p : std::string();
}

void Daemon::SetOverlayEndpoint(std::string endpoint) { impl_->setOverlayEndpoint(std::move(endpoint)); }

const DaemonConfig& Daemon::Config() const { return impl_->config; }

// ---- Connection --------------------------------------------------------------

Connection::Connection(int64_t id, Fd fd, Daemon::Impl& daemon) : id_(id), fd_(std::move(fd)), daemon_(daemon) {
  setSocketTimeout(fd_.get(), SO_RCVTIMEO, daemon_.config.ReadTimeout);
  setSocketTimeout(fd_.get(), SO_SNDTIMEO, daemon_.config.WriteTimeout);
}

// Called by Stop from another thread and by Handle at its end; closed_ makes the second call do
// nothing. A blocked recv returns 0 after the shutdown, which lets the reading thread leave.
void Connection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Only shut down here: the reading thread still uses the descriptor and
  // closes it when its loop ends, so the number cannot be reused under it.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::Handle() {
  protocol::MessageBuffer buffer;
  std::array<char, 4096> chunk;
  while (!daemon_.stopping.load(std::memory_order_relaxed)) {
    // Buffered messages come before the next recv, so "PING;;FOO;;PING;;" arriving in one chunk is
    // answered three times, in order, without waiting for more input.
    std::optional<std::string> message = buffer.Next();
    if (!message) {
      ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
      if (n > 0) {
        buffer.Append(std::string_view(chunk.data(), static_cast<size_t>(n)));
        continue;
      }
      // The peer may have closed just its sending side, so an error about an unfinished message
      // such as "PIN" can still reach it.
      if (n == 0) {
        if (auto r = buffer.AtEOF(); !r) {
          Logf("Client {}: parse error: {}", id_, r.error());
          (void)writeErr(protocol::kCodeInvalidArgs, r.error().Message());
        }
        break;
      }
      if (errno == EINTR) continue;
      // This is how an expired SO_RCVTIMEO shows up. An idle client stays connected, and the loop
      // condition looks at stopping again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A read deadline loses the unfinished message and reads on.
        buffer.DropPartial();
        continue;
      }
      // Any other read error (closed, reset) ends the connection: reading
      // again would only fail again.
      break;
    }
    auto cmd = protocol::ParseCommandMessage(*message);
    Result<> result;
    if (!cmd) {
      Logf("Client {}: parse error: {}", id_, cmd.error());
      result = writeErr(protocol::kCodeInvalidArgs, cmd.error().Message());
    } else {
      result = dispatch(*cmd);
    }
    // A malformed message or a failed command does not end the connection; the loop leaves here
    // when the connection itself is closed.
    if (!result) {
      if (Is(result.error(), ErrConnectionClosed)) break;
      Logf("Client {}: command error: {}", id_, result.error());
    }
  }
  // Marks the connection closed before the descriptor goes, so that a later Close from Stop cannot
  // shut down a number the system has given to something else.
  Close();
  std::lock_guard lock(mu_);
  fd_.Close();
}

// Holds mu_ for the whole message, so two replies cannot mix and Handle cannot close the
// descriptor during a send.
Result<> Connection::writeRaw(const std::string& message) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error(ErrConnectionClosed));
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    // send may take part of the data: if it accepts 4096 of 10000 bytes, the loop goes on with the
    // remaining 5904. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that
    // could end the daemon.
    ssize_t n = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Fail(Error("write: i/o timeout"));
    if (closed_ || isClosedErrno(err)) return Fail(Error(ErrConnectionClosed));
    return Fail(Errorf("write: {}", ErrnoError(err)));
  }
  return {};
}

Result<> Connection::writeOK(std::string_view message) { return writeRaw(protocol::FormatOK(message)); }
Result<> Connection::writeErr(std::string_view code, std::string_view message) {
  return writeRaw(protocol::FormatErr(code, message));
}
// The record travels as JSON in the message text of an ordinary ERR reply, so its code appears
// both in the reply and inside the JSON.
Result<> Connection::writeStructuredErr(const protocol::StructuredError& err) {
  return writeRaw(protocol::FormatErr(err.Code, EncodeJSON(err)));
}
Result<> Connection::writePong() { return writeRaw(protocol::FormatPong()); }
Result<> Connection::writeJSON(std::string_view json) { return writeRaw(protocol::FormatJSON(json)); }
Result<> Connection::writeChunk(std::string_view data) { return writeRaw(protocol::FormatChunk(data)); }
Result<> Connection::writeEnd() { return writeRaw(protocol::FormatEnd()); }

// Returns the outcome of writing the reply; an error reply that was sent counts as success. RUN
// gets the daemon's ctx, which is cancelled when a stop begins.
Result<> Connection::dispatch(protocol::Command& cmd) {
  const std::string& verb = cmd.Verb;
  if (verb == protocol::kVerbPing) return writePong();
  if (verb == protocol::kVerbInfo) return writeRecord(daemon_.info());
  if (verb == protocol::kVerbShutdown) return handleShutdown();
  if (verb == protocol::kVerbRun || verb == protocol::kVerbRunJSON) return handleRun(daemon_.ctx, cmd);
  if (verb == protocol::kVerbDetect) return handleDetect(cmd);
  if (ActionsOf(verb)) return handleAction(cmd);
  protocol::StructuredError err;
  err.Code = protocol::kCodeInvalidCommand;
  err.Message = "unknown command";
  err.Command = verb;
  err.ValidActions = protocol::ValidVerbs();
  return writeStructuredErr(err);
}

// The verb must be one that ActionsOf knows, since its result is used without a null check;
// dispatch has made sure of that.
Result<> Connection::handleAction(protocol::Command& cmd) {
  const auto& actions = *ActionsOf(cmd.Verb);
  // Takes the action from the first argument when none is set: Args {frob, x} become SubVerb FROB
  // and Args {x}, so the error below can name the word.
  if (cmd.SubVerb.empty() && !cmd.Args.empty()) {
    cmd.SubVerb = ToUpper(cmd.Args.front());
    cmd.Args.erase(cmd.Args.begin());
  }
  if (cmd.SubVerb.empty()) {
    protocol::StructuredError err;
    err.Code = protocol::kCodeMissingParam;
    err.Message = "action required";
    err.Command = cmd.Verb;
    err.Param = "action";
    err.ValidActions = actions;
    return writeStructuredErr(err);
  }
  if (std::find(actions.begin(), actions.end(), cmd.SubVerb) == actions.end()) {
    protocol::StructuredError err;
    err.Code = protocol::kCodeInvalidAction;
    err.Message = "unknown action";
    err.Command = cmd.Verb;
    err.Action = cmd.SubVerb;
    err.ValidActions = actions;
    return writeStructuredErr(err);
  }
  if (cmd.Verb == protocol::kVerbProc) return handleProc(daemon_.ctx, cmd);
  if (cmd.Verb == protocol::kVerbProxy) return handleProxy(daemon_.ctx, cmd);
  if (cmd.Verb == protocol::kVerbProxyLog) return handleProxyLog(cmd);
  if (cmd.Verb == protocol::kVerbCurrentPage) return handleCurrentPage(cmd);
  // OVERLAY is the one verb of ActionsOf left at this point. A verb added to that table needs its
  // own branch above, or it ends up here.
  return handleOverlay(cmd);
}

Result<> Connection::handleShutdown() {
  // The reply goes first because Stop closes this connection. If it cannot be written, no shutdown
  // is started.
  if (auto r = writeOK("shutting down"); !r) return r;
  auto& d = daemon_;
  std::lock_guard lock(d.shutdownMu);
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // SHUTDOWN is answered but starts nothing.
  if (!d.shutdown && !d.shutdownThread.joinable()) {
    // Stop waits for every connection (this one included) to end, so it
    // runs on a thread of its own.
    d.shutdownThread = std::thread([&d] {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
      (void)d.owner->Stop(ctx);
    });
  }
  return {};
}

}  // namespace zelk::daemon
