// The MCP tools of legacy mode (`zelk serve --legacy`): detect, run, proc,
// proxy, proxylog and currentpage acting directly on a process manager and a
// proxy manager that live in the server's own process. The records and the
// texts both modes share are in catalogue.h; where the texts of this mode
// differ (its error texts name the valid actions, its proxy has no toast
// action), they are this mode's own.
//
// Legacy proxies have no overlay endpoint: the daemon holds that endpoint
// for the wrapper that registered it, and no wrapper registers with an
// in-process server. A page's panel message or sketch is therefore recorded
// in the proxy's traffic log (proxylog reads it) and typed nowhere.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcp/server.h"
#include "internal/tools/catalogue.h"

namespace zelk::process {
class ProcessManager;
}
namespace zelk::proxy {
class ProxyManager;
}

namespace zelk::tools {

class LegacyTools {
 public:
  // Both managers must outlive this object; their owner shuts them down.
  LegacyTools(process::ProcessManager& processes, proxy::ProxyManager& proxies);

  Result<DetectOutput> Detect(const Context& ctx, const DetectInput& in);
  Result<RunOutput> Run(const Context& ctx, const RunInput& in);
  Result<ProcOutput> Proc(const Context& ctx, const ProcInput& in);
  Result<ProxyOutput> Proxy(const Context& ctx, const ProxyInput& in);
  Result<ProxyLogOutput> ProxyLog(const Context& ctx, const ProxyLogInput& in);
  Result<CurrentPageOutput> CurrentPage(const Context& ctx, const CurrentPageInput& in);

  // How long exec waits for a page's answer (30 s); tests shorten it.
  void SetExecTimeoutForTest(std::chrono::nanoseconds d) { execTimeout_ = d; }

 private:
  // "proc-%d" for a run without id or script name; never the id of a
  // process this manager holds, and never one handed out before.
  std::string newProcessID();

  process::ProcessManager& pm_;
  proxy::ProxyManager& proxies_;
  std::atomic<int64_t> nextProcID_{0};
  std::chrono::nanoseconds execTimeout_{std::chrono::seconds(30)};
};

// Registers run, then proc.
void RegisterProcessTools(mcp::Server& server, LegacyTools& tools);
// Registers detect.
void RegisterLegacyDetect(mcp::Server& server, LegacyTools& tools);
// Registers currentpage, proxy, then proxylog.
void RegisterProxyTools(mcp::Server& server, LegacyTools& tools);

}  // namespace zelk::tools
