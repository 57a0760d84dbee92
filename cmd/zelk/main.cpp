#include <string>
#include <vector>

#include "cmd/zelk/cli.h"
#include "cmd/zelk/dotenv.h"

int main(int argc, char** argv) {
  zelk::cli::LoadDotenv(".env");
  std::vector<std::string> args(argv + 1, argv + argc);
  return zelk::cli::Run(args);
}
