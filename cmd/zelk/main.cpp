/*
 * Tunes the allocator and reads .env before the CLI runs on the arguments after the program name.
 */
#include <string>
#include <vector>

#include "cmd/zelk/cli.h"
#include "cmd/zelk/dotenv.h"
#include "internal/proxy/server.h"

int main(int argc, char** argv) {
  zelk::proxy::TuneAllocator();  // the daemon runs the proxies
  zelk::cli::LoadDotenv(".env");
  std::vector<std::string> args(argv + 1, argv + argc);
  return zelk::cli::Run(args);
}
