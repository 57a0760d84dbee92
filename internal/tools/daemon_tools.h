// The MCP tools of daemon mode. DaemonTools holds no state of the tools'
// own: each call makes sure one connection to the background daemon exists
// (starting the daemon when none answers), sends one typed request through
// the daemon client and turns the daemon's JSON answer into the tool's
// output record. The `daemon` tool (RegisterDaemonManagementTool) shares the
// object, so stopping the daemon also drops the connection the others use.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/daemon/autostart.h"
#include "internal/daemon/client.h"
#include "internal/mcp/server.h"
#include "internal/tools/catalogue.h"

namespace zelk::tools {

class DaemonTools {
 public:
  explicit DaemonTools(daemon::AutoStartConfig config);
  ~DaemonTools();
  DaemonTools(const DaemonTools&) = delete;
  DaemonTools& operator=(const DaemonTools&) = delete;

  // The current connection, made (and the daemon started) when there is
  // none or it was lost: "failed to connect to daemon: %w". The shared
  // pointer keeps the client alive through a request even when another call
  // drops it from the slot meanwhile.
  Result<std::shared_ptr<daemon::Client>> ensureConnected(const Context& ctx = Context::Background());
  // Closes and clears the current connection; the daemon is left alone.
  void Close();

  const daemon::AutoStartConfig& Config() const { return config_; }
  // The configured socket path, or the default one.
  std::string SocketPath() const;

  Result<DetectOutput> Detect(const Context& ctx, const DetectInput& in);
  Result<RunOutput> Run(const Context& ctx, const RunInput& in);
  Result<ProcOutput> Proc(const Context& ctx, const ProcInput& in);
  Result<ProxyOutput> Proxy(const Context& ctx, const ProxyInput& in);
  Result<ProxyLogOutput> ProxyLog(const Context& ctx, const ProxyLogInput& in);
  Result<CurrentPageOutput> CurrentPage(const Context& ctx, const CurrentPageInput& in);
  Result<DaemonOutput> Daemon(const Context& ctx, const DaemonInput& in);

 private:
  // A failed request: transport failures (anything but a daemon refusal)
  // drop the client so the next call reconnects. Returns the tool's error.
  Error requestFailed(const std::shared_ptr<daemon::Client>& client, const Error& err, std::string_view toolName);
  // Clears the slot when it still holds client, then closes client.
  void dropClient(const std::shared_ptr<daemon::Client>& client);

  daemon::AutoStartConfig config_;
  std::mutex connectMu_;  // held while a connection is being made
  std::mutex mu_;         // guards client_ only; never held during a request
  std::shared_ptr<daemon::Client> client_;
};

// Registers detect, run, proc, proxy, proxylog and currentpage, in that
// order. dt must outlive the server.
void RegisterDaemonTools(mcp::Server& server, DaemonTools& dt);
// Registers the `daemon` tool over dt.
void RegisterDaemonManagementTool(mcp::Server& server, DaemonTools& dt);

// A page session of the daemon's answer as the tool reports it.
PageSessionOutput convertToPageSessionOutput(const protocol::PageSessionReply& session);

}  // namespace zelk::tools
