// The MCP client the mcp-startup benchmark times: spawn a server over stdio,
// initialize, list the tools, and go. Modes:
//   start CMD ARGS...      the timed run; the server is killed once its tools
//                          are listed, so only starting up is measured (how a
//                          server reacts to its input closing differs)
//   none                   everything the start mode does except spawning a
//                          server: the client's own floor
//   rss CMD ARGS...        prints the server's VmRSS in KiB after initialize
//   proc-list N CMD ARGS...  prints the p50 in ms of N `proc` list calls
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { readFileSync } from 'node:fs';

const [mode, ...rest] = process.argv.slice(2);
const count = mode === 'proc-list' ? Number(rest.shift()) : 0;
const [command, ...args] = rest;

const client = new Client({ name: 'zelk-bench', version: '1.0.0' });
if (mode === 'none') process.exit(0);

const transport = new StdioClientTransport({ command, args, stderr: 'ignore' });
await client.connect(transport);
const pid = transport.pid;

switch (mode) {
  case 'start': {
    const { tools } = await client.listTools();
    if (tools.length === 0) throw new Error('the server lists no tools');
    break;
  }
  case 'rss': {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    console.log(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]);
    break;
  }
  case 'proc-list': {
    const call = async () => {
      const r = await client.callTool({ name: 'proc', arguments: { action: 'list' } });
      if (r.isError) throw new Error(r.content.map((c) => c.text).join(''));
    };
    await call();  // brings the daemon up and connects to it
    const times = [];
    for (let i = 0; i < count; i++) {
      const t0 = process.hrtime.bigint();
      await call();
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(times[Math.floor((times.length - 1) / 2)].toFixed(3));
    break;
  }
  default:
    throw new Error(`unknown mode ${mode}`);
}
process.kill(pid, 'SIGKILL');
process.exit(0);
