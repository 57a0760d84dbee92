// Port-conflict helpers of the process manager: recognising a dev server
// that died because its port was taken, and reading the answers of the
// outside programs (lsof, ss) that name the processes listening on a port.
// The operations that run those programs and signal the holders are members
// of ProcessManager (StartOrReuse, KillProcessByPort).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::process {

// The port named by the first port-conflict message in output that gives a
// port from 1 to 65535; 0 when there is none.
int DetectPortConflict(std::string_view output);

// The leading decimal number of each non-empty line ("1234\n5678\n").
std::vector<int> ParsePIDLines(std::string_view text);

// The pids of the listeners on port in the table of `ss -tlnp`: lines whose
// local address ends in ":" and exactly the port, and which name a "pid=".
std::vector<int> ParseSsPIDs(std::string_view table, int port);

// The arguments that make each tool list only the listeners of a TCP port.
std::vector<std::string> LsofArgs(int port);
std::vector<std::string> SsArgs();

}  // namespace zelk::process
