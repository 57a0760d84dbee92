// zelk-proxy-harness: one proxy on its own, for the end-to-end tests and the
// benchmark, before the daemon serves proxies.
//
//   zelk-proxy-harness --target URL [--port N] [--max-log N] [--id ID]
//                      [--response-timeout-ms N]
//
// Prints "listening <addr>" once serving, then answers commands on standard
// input, one JSON line each: log (every traffic-log entry), stats, sessions
// (the active page sessions), clear. Ends on end of input or SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/signal_waiter.h"
#include "internal/proxy/manager.h"

using namespace zelk;

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "zelk-proxy-harness: %s\nusage: zelk-proxy-harness --target URL [--port N] [--max-log N] "
               "[--id ID] [--response-timeout-ms N]\n", why.c_str());
  return 2;
}

void reply(const nlohmann::ordered_json& j) {
  // Logged bodies may be binary: invalid UTF-8 becomes U+FFFD.
  std::string line = DumpJSON(j) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  proxy::TuneAllocator();
  proxy::ProxyConfig config;
  config.ID = "harness";
  config.AutoRestart = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--target") config.TargetURL = value;
    else if (arg == "--port") config.ListenPort = std::atoi(value.c_str());
    else if (arg == "--max-log") config.MaxLogSize = std::atoi(value.c_str());
    else if (arg == "--id") config.ID = value;
    else if (arg == "--response-timeout-ms") config.ResponseHeaderTimeout = std::chrono::milliseconds(std::atoll(value.c_str()));
    else return usage("unknown option " + arg);
  }
  if (config.TargetURL.empty()) return usage("--target is required");

  // A signal ends the harness at once; the proxy dies with the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  proxy::ProxyManager manager;
  auto created = manager.Create(Context::Background(), config);
  if (!created) {
    std::fprintf(stderr, "zelk-proxy-harness: %s\n", created.error().Message().c_str());
    return 1;
  }
  auto server = *created;
  std::printf("listening %s\n", server->ListenAddr().c_str());
  std::fflush(stdout);

  auto waiter = SignalWaiter::Start(signals, [](int) { std::_Exit(0); });
  if (!waiter) {
    std::fprintf(stderr, "zelk-proxy-harness: %s\n", waiter.error().Message().c_str());
    return 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "log") {
      auto j = nlohmann::ordered_json::array();
      for (const auto& entry : server->Logger()->Query(proxy::LogFilter{})) j.push_back(ToJson(entry));
      reply(j);
    } else if (line == "stats") {
      reply(ToJson(server->Stats()));
    } else if (line == "sessions") {
      auto j = nlohmann::ordered_json::array();
      for (const auto& session : server->PageTracker()->GetActiveSessions()) j.push_back(ToJson(session));
      reply(j);
    } else if (line == "clear") {
      server->Logger()->Clear();
      reply({{"ok", true}});
    } else if (!line.empty()) {
      reply({{"error", "unknown command " + line}});
    }
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto r = manager.Shutdown(ctx); !r) Logf("zelk-proxy-harness: {}", r.error().Message());
  return 0;
}
