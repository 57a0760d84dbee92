// zelk's MCP tools through `zelk serve` and the official SDK client, in both
// modes: daemon mode (the tools forward to a daemon) and legacy mode
// (--legacy: the tools act on managers inside the server). Every test below
// runs once per mode of MODES, whose columns are what the assistant sees
// differ between the two: the catalogue as listed, project detection,
// running a command and reading it back (grep phrases and folders with
// spaces included), cancelling a foreground run, proxies in front of a real
// origin, refusals as tool errors, arguments refused by the schema, and the
// end of the session. The `daemon` tool exists in daemon mode only; stopping
// a legacy server stops everything it started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { ZELK, tempDir, zelk, waitFor } from './helpers.mjs';

const DAEMON_INSTRUCTIONS_END = /- daemon: Manage the background daemon service$/;
const LEGACY_INSTRUCTIONS = 'Development tool server for project detection, process management, and reverse proxy '
  + 'with traffic logging. Running in legacy mode - state will be lost when server stops.';

// The two modes, and what differs between them for the assistant.
const MODES = [
  {
    mode: 'daemon',
    flags: [],
    tools: ['detect', 'run', 'proc', 'proxy', 'proxylog', 'currentpage', 'daemon'],
    instructions: (text) => assert.match(text, DAEMON_INSTRUCTIONS_END),
    proxyDescriptionBytes: 2515,
    // detect: the daemon reports no name and no metadata
    detected: (n) => { assert.equal(n.name, ''); assert.equal(n.metadata, undefined); },
    outputExtra: {},
    // a cancelled foreground run goes on in the daemon
    afterCancel: (state) => state === 'running',
    proxyActions: ['start', 'stop', 'status', 'list', 'exec', 'toast'],
    listHasPath: true,
    missingProcess: /^proc failed: daemon error: \[not_found\] /,
    unknownProcAction: 'unknown action "bogus"',
    missingProxy: /^proxy failed: daemon error: \[(not_found|internal)\] /,
    unknownProxyAction: null,
    missingSessionText: 'session_id required for get',
    rawWithoutCommand: 'run failed: daemon error: [invalid_args] raw mode requires command',
    logs: [/Starting zelk v0\.5\.1 \(daemon mode\)/, /MCP client shutdown complete/],
  },
  {
    mode: 'legacy',
    flags: ['--legacy'],
    tools: ['run', 'proc', 'detect', 'currentpage', 'proxy', 'proxylog'],
    instructions: (text) => assert.equal(text, LEGACY_INSTRUCTIONS),
    // without the toast action, its example and its block
    proxyDescriptionBytes: 1969,
    detected: (n) => { assert.equal(n.name, 'web'); assert.equal(typeof n.metadata, 'object'); },
    outputExtra: { lines: 1 },
    // a cancelled foreground run is stopped with its call
    afterCancel: (state) => state === 'stopped' || state === 'failed',
    proxyActions: ['start', 'stop', 'status', 'list', 'exec'],
    listHasPath: false,
    missingProcess: /^process not found: nope$/,
    unknownProcAction: 'unknown action "bogus". Use: status, output, stop, list, cleanup_port',
    missingProxy: /^proxy not found: nope$/,
    unknownProxyAction: 'unknown action "toast". Use: start, stop, status, list, exec',
    missingSessionText: 'session_id required for get action',
    rawWithoutCommand: 'raw mode requires command',
    logs: [/Starting zelk v0\.5\.1 \(legacy mode\)/, /Shutdown signal received, stopping all processes and proxies\.\.\./,
      /Server shutdown complete/],
  },
];

// One test per mode.
function eachMode(name, body) {
  for (const m of MODES) test(`${m.mode}: ${name}`, (t) => body(t, m));
}

// A directory for one server; the daemon it brings up is stopped before the
// directory (which holds the daemon's socket) goes.
function serveDir(t) {
  const dir = mkdtempSync('/tmp/ze-');
  t.after(() => {
    zelk(['daemon', 'stop', '--socket', join(dir, 'd.sock')]);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

async function serve(t, dir, socket, m = MODES[0]) {
  const transport = new StdioClientTransport({
    command: ZELK, args: ['serve', ...m.flags, '--socket', socket], cwd: dir, env: process.env, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  t.after(() => client.close());
  return { client, errors, stderr: () => stderr, pid: transport.pid };
}

const text = (result) => result.content.map((c) => c.text).join('');

eachMode('serve lists its tools with their schemas and identity', async (t, m) => {
  const dir = serveDir(t);
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'), m);
  assert.deepEqual(client.getServerVersion(), { name: 'zelk', version: '0.5.1' });
  assert.match(client.getInstructions(), /^Development tool server for project detection/);
  m.instructions(client.getInstructions());

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), m.tools);
  const byName = Object.fromEntries(tools.map((x) => [x.name, x]));
  const required = (schema) => schema.required ?? [];
  assert.deepEqual(required(byName.detect.inputSchema), []);
  assert.deepEqual(required(byName.run.inputSchema), []);
  assert.deepEqual(required(byName.proc.inputSchema), ['action']);
  assert.deepEqual(required(byName.proxylog.inputSchema), ['proxy_id']);
  assert.deepEqual(required(byName.detect.outputSchema), ['type', 'name', 'scripts']);
  assert.deepEqual(required(byName.run.outputSchema), ['process_id', 'pid', 'command']);
  assert.deepEqual(byName.proc.inputSchema.properties.tail, { type: 'integer', description: 'Last N lines only' });
  assert.deepEqual(byName.proxy.outputSchema.properties.log_stats.type, ['object', 'null']);
  assert.equal(byName.proc.inputSchema.additionalProperties, false);
  assert.equal(Buffer.byteLength(byName.proxy.description), m.proxyDescriptionBytes);
  for (const action of ['start', 'stop', 'status', 'list', 'exec', 'toast']) {
    assert.equal(byName.proxy.description.includes(`  ${action}: `), m.proxyActions.includes(action), action);
  }
  if (byName.daemon) {
    assert.deepEqual(required(byName.daemon.inputSchema), ['action']);
    assert.match(byName.daemon.description, /^Manage the korvane daemon service\./);
  }
  assert.deepEqual(errors, []);
});

eachMode('detect reports Node, Go and Python projects', async (t, m) => {
  const dir = serveDir(t);
  const make = (name, files) => {
    const p = join(dir, name);
    mkdirSync(p);
    for (const [f, content] of Object.entries(files)) writeFileSync(join(p, f), content);
    return p;
  };
  const node = make('web', { 'package.json': JSON.stringify({ name: 'web', scripts: { dev: 'vite', test: 'vitest' } }) });
  const go = make('svc', { 'go.mod': 'module example.com/svc\n\ngo 1.22\n' });
  const py = make('tool', { 'requirements.txt': 'requests\n' });
  const empty = make('empty', {});
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'), m);

  const detect = async (path) => {
    const r = await client.callTool({ name: 'detect', arguments: { path } });
    assert.ok(!r.isError, text(r));
    assert.deepEqual(JSON.parse(text(r)), r.structuredContent);
    return r.structuredContent;
  };
  const n = await detect(node);
  assert.equal(n.type, 'node');
  m.detected(n);
  assert.equal(n.package_manager, 'npm');
  assert.ok(n.scripts.includes('dev') && n.scripts.includes('test'), JSON.stringify(n));
  const g = await detect(go);
  assert.equal(g.type, 'go');
  assert.ok(g.scripts.includes('test'), JSON.stringify(g));
  const p = await detect('tool');  // relative to the server's directory
  assert.equal(p.type, 'python');
  const e = await detect(empty);
  assert.deepEqual(e.scripts, []);
  assert.deepEqual(errors, []);
});

eachMode('run in the background, then read it back with proc', async (t, m) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'), m);
  const run = await client.callTool({
    name: 'run',
    arguments: { raw: true, command: 'sh', args: ['-c', 'echo hello; echo oops >&2'], id: 'greet' },
  });
  assert.ok(!run.isError, text(run));
  assert.equal(run.structuredContent.process_id, 'greet');
  assert.ok(run.structuredContent.pid > 0);
  assert.equal(run.structuredContent.exit_code, undefined);

  let status;
  await waitFor(async () => {
    status = (await client.callTool({ name: 'proc', arguments: { action: 'status', process_id: 'greet' } }));
    return !status.isError && !['running', 'starting', 'pending'].includes(status.structuredContent.state);
  });
  assert.equal(status.structuredContent.process_id, 'greet');
  assert.equal(status.structuredContent.state, 'stopped', text(status));

  const out = await client.callTool({ name: 'proc', arguments: { action: 'output', process_id: 'greet', stream: 'stdout' } });
  assert.ok(!out.isError, text(out));
  assert.deepEqual(out.structuredContent, { process_id: 'greet', output: 'hello\n', ...m.outputExtra });

  const list = await client.callTool({ name: 'proc', arguments: { action: 'list' } });
  assert.equal(list.structuredContent.count, 1);
  assert.equal(list.structuredContent.processes[0].id, 'greet');
});

eachMode('grep phrases and project folders with spaces work through the tools', async (t, m) => {
  const dir = serveDir(t);
  const app = join(dir, 'My App');
  mkdirSync(app);
  writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'my-app', scripts: { dev: 'vite' } }));
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'), m);
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, text(r));
    return r.structuredContent;
  };

  const detected = await call('detect', { path: 'My App' });
  assert.equal(detected.type, 'node');
  assert.ok(detected.scripts.includes('dev'), JSON.stringify(detected));

  const lines = 'VITE v5 ready in 312 ms\nready\nError: connect ECONNREFUSED 127.0.0.1:5432\n';
  await call('run', { raw: true, command: 'printf', args: [lines], id: 'vite', path: 'My App', mode: 'foreground' });
  const grep = async (pattern, extra = {}) =>
    (await call('proc', { action: 'output', process_id: 'vite', grep: pattern, ...extra })).output;
  assert.equal(await grep('ready in'), 'VITE v5 ready in 312 ms');
  assert.equal(await grep('Error: connect'), 'Error: connect ECONNREFUSED 127.0.0.1:5432');
  assert.equal(await grep('ready in', { grep_v: true, head: 2 }), 'ready\nError: connect ECONNREFUSED 127.0.0.1:5432');
  // Patterns without spaces keep working as before.
  assert.equal(await grep('^ready$'), 'ready');
  assert.deepEqual(errors, []);
});

eachMode('cancelling a foreground run frees the session', async (t, m) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'), m);
  const marker = join(dir, 'started');
  const abort = new AbortController();
  const run = client.callTool(
    { name: 'run', arguments: { raw: true, command: 'sh', args: ['-c', `touch '${marker}'; exec sleep 600`], id: 'long', mode: 'foreground' } },
    undefined,
    { signal: abort.signal, timeout: 600000 },
  );
  await waitFor(() => existsSync(marker));
  abort.abort('no longer needed');
  await assert.rejects(run);

  // The next calls are answered: nothing waits behind the cancelled run.
  await waitFor(async () => {
    const status = await client.callTool({ name: 'proc', arguments: { action: 'status', process_id: 'long' } });
    assert.ok(!status.isError, text(status));
    return m.afterCancel(status.structuredContent.state);
  });
  const stop = await client.callTool({ name: 'proc', arguments: { action: 'stop', process_id: 'long', force: true } });
  assert.ok(!stop.isError, text(stop));
});

eachMode('refusals and failed checks come back as tool errors', async (t, m) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'), m);
  const call = (name, args) => client.callTool({ name, arguments: args });

  const missing = await call('proc', { action: 'output', process_id: 'nope' });
  assert.equal(missing.isError, true);
  assert.match(text(missing), m.missingProcess);
  assert.equal(missing.structuredContent, undefined);

  const unknown = await call('proc', { action: 'bogus' });
  assert.equal(text(unknown), m.unknownProcAction);
  const port = await call('proc', { action: 'cleanup_port', port: 0 });
  assert.equal(text(port), 'valid port number required (1-65535)');

  // The daemon refuses an unknown proxy (or, where it has no proxies yet,
  // the verb itself); either way the tool shows its refusal as is.
  const proxy = await call('proxy', { action: 'status', id: 'nope' });
  assert.equal(proxy.isError, true);
  assert.match(text(proxy), m.missingProxy);
  const raw = await call('run', { raw: true, script_name: 'dev' });
  assert.equal(text(raw), m.rawWithoutCommand);
});

eachMode('a proxy in front of a real origin: start, traffic log, pages, stop', async (t, m) => {
  const origin = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('hello from the origin');
  });
  await new Promise((res) => origin.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => origin.close(res)));
  const target = `http://127.0.0.1:${origin.address().port}`;
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'), m);
  const raw = (name, args) => client.callTool({ name, arguments: args });
  const call = async (name, args) => {
    const r = await raw(name, args);
    assert.ok(!r.isError, `${name} ${JSON.stringify(args)}: ${text(r)}`);
    return r.structuredContent;
  };

  const started = await call('proxy', { action: 'start', id: 'web', target_url: target });
  const port = Number(started.listen_addr.split(':').pop());
  assert.equal(started.message, `Proxy started. Access at http://localhost:${port}`);
  assert.equal(started.target_url, target);
  const res = await fetch(`http://127.0.0.1:${port}/hello?x=1`);
  assert.equal(await res.text(), 'hello from the origin');

  const log = await call('proxylog', { proxy_id: 'web', types: ['http'] });
  assert.equal(log.count, 1);
  assert.equal(log.entries[0].type, 'http');
  assert.equal(log.entries[0].data.url, '/hello?x=1');
  assert.equal(log.entries[0].data.method, 'GET');
  assert.equal(log.entries[0].data.status_code, 200);
  assert.ok((await call('proxylog', { proxy_id: 'web', action: 'stats' })).stats.total_entries >= 1);

  const status = await call('proxy', { action: 'status', id: 'web' });
  assert.equal(status.running, true);
  assert.equal(status.total_requests, 1);
  const list = await call('proxy', { action: 'list' });
  assert.equal(list.count, 1);
  assert.equal(list.proxies[0].id, 'web');
  assert.equal(list.proxies[0].path !== undefined, m.listHasPath, JSON.stringify(list));

  const pages = await call('currentpage', { proxy_id: 'web' });
  assert.deepEqual(pages.sessions.map((p) => p.url), ['/hello?x=1']);
  assert.equal(text(await raw('currentpage', { proxy_id: 'web', action: 'get' })), m.missingSessionText);
  if (m.unknownProxyAction) {
    assert.equal(text(await raw('proxy', { action: 'toast', id: 'web', toast_message: 'hi' })), m.unknownProxyAction);
  }
  assert.equal((await call('proxylog', { proxy_id: 'web', action: 'clear' })).message, 'Logs cleared for proxy web');
  assert.equal((await call('proxy', { action: 'stop', id: 'web' })).message, 'Proxy web stopped');
  assert.equal((await raw('proxy', { action: 'status', id: 'web' })).isError, true);
});

test('legacy: SIGTERM ends the server and every child it started, from any directory', async (t) => {
  const m = MODES[1];
  const dir = serveDir(t);
  mkdirSync(join(dir, 'sub'));
  const { client, pid, stderr } = await serve(t, dir, join(dir, 'd.sock'), m);
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name} ${JSON.stringify(args)}: ${text(r)}`);
    return r.structuredContent;
  };
  // Runs without an id or script name get ids of their own.
  const runs = [];
  for (const path of ['.', 'sub', 'sub']) {
    runs.push(await call('run', { raw: true, command: 'sh', args: ['-c', 'exec sleep 600'], path }));
  }
  assert.equal(new Set(runs.map((r) => r.process_id)).size, runs.length, JSON.stringify(runs));
  const list = await call('proc', { action: 'list' });
  assert.equal(list.count, 3);
  assert.equal(list.processes[0].project_path, undefined);

  const alive = (p) => { try { process.kill(p, 0); return true; } catch { return false; } };
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !alive(pid));
  // Children that were stopped are gone at once or as soon as they are
  // reaped; one that was left behind would still be here.
  await waitFor(() => runs.every((r) => !alive(r.pid)), 5000).catch(() => {
    assert.fail(`children outlived the server: ${runs.filter((r) => alive(r.pid)).map((r) => r.pid)}`);
  });
  assert.match(stderr(), /Shutdown signal received, stopping all processes and proxies\.\.\./);
});

// The processes' shutdown and the proxies' each have their own bound: a
// child that ignores SIGTERM takes its two seconds, and the proxies still get
// theirs to close a page's channel and a kept-alive connection.
test('legacy: a stubborn child leaves the proxies their own time to stop', async (t) => {
  const m = MODES[1];
  const origin = http.createServer((req, res) => res.end('<!doctype html><html><head></head><body>page</body></html>'));
  await new Promise((res) => origin.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => origin.close(res)));
  const dir = serveDir(t);
  const { client, pid, stderr } = await serve(t, dir, join(dir, 'd.sock'), m);
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name} ${JSON.stringify(args)}: ${text(r)}`);
    return r.structuredContent;
  };
  // The proxy first, so that a listening socket the child inherited would
  // keep its port open past the server.
  const started = await call('proxy', { action: 'start', id: 'web', target_url: `http://127.0.0.1:${origin.address().port}` });
  const port = Number(started.listen_addr.split(':').pop());
  // A child that ignores SIGTERM, with a descendant that left its group and
  // holds the output pipe: the processes' shutdown takes all its time.
  const stubborn = await call('run', {
    raw: true, command: 'sh', args: ['-c', "setsid sleep 600 & echo $! > detached.pid; trap '' TERM; while :; do sleep 1; done"],
  });
  await waitFor(() => existsSync(join(dir, 'detached.pid')) && readFileSync(join(dir, 'detached.pid'), 'utf8').endsWith('\n'));
  const detached = Number(readFileSync(join(dir, 'detached.pid'), 'utf8'));
  t.after(() => { try { process.kill(detached, 'SIGKILL'); } catch {} });

  // A kept-alive connection that has made one request, and the page channel.
  const net = await import('node:net');
  const kept = net.connect(port, '127.0.0.1');
  t.after(() => kept.destroy());
  let keptData = '';
  kept.on('data', (d) => (keptData += d));
  kept.on('error', () => {});
  kept.write('GET / HTTP/1.1\r\nHost: localhost\r\n\r\n');
  await waitFor(() => keptData.includes('</html>'));
  const { default: WebSocket } = await import('ws');
  const channel = new WebSocket(`ws://127.0.0.1:${port}/__korvane_metrics`);
  t.after(() => channel.terminate());
  channel.on('error', () => {});
  await new Promise((res, rej) => { channel.once('open', res); channel.once('close', rej); });

  const alive = (p) => { try { process.kill(p, 0); return true; } catch { return false; } };
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !alive(pid), 15000);
  assert.equal(alive(stubborn.pid), false, `the stubborn child ${stubborn.pid} outlived the server`);
  const refused = await new Promise((res) => {
    const probe = net.connect(port, '127.0.0.1');
    probe.on('connect', () => { probe.destroy(); res(false); });
    probe.on('error', () => res(true));
  });
  assert.ok(refused, `the proxy's port ${port} still accepts connections after the exit`);
  assert.doesNotMatch(stderr(), /Proxy manager shutdown error/);
  assert.match(stderr(), /Server shutdown complete/);
});

test('legacy: a serving failure still stops every child before the exit', async (t) => {
  const dir = serveDir(t);
  const { spawn } = await import('node:child_process');
  const { createInterface } = await import('node:readline');
  const server = spawn(ZELK, ['serve', '--legacy'], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  server.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((res) => server.on('exit', (code) => res(code)));
  t.after(() => server.kill('SIGKILL'));
  const lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
  const request = async (id, method, params) => {
    server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return JSON.parse((await lines.next()).value);
  };
  await request(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } });
  server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n`);
  const run = await request(2, 'tools/call', { name: 'run', arguments: { raw: true, command: 'sleep', args: ['600'], id: 'held' } });
  const child = run.result.structuredContent.pid;
  assert.ok(child > 0, JSON.stringify(run));

  // The output breaks: the next answer cannot be written.
  server.stdout.destroy();
  server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' })}\n`);
  assert.equal(await exited, 1, stderr);
  assert.match(stderr, /Server error: /);
  const alive = () => { try { process.kill(child, 0); return true; } catch { return false; } };
  await waitFor(() => !alive(), 5000).catch(() => assert.fail(`child ${child} outlived the server: ${stderr}`));
});

test('daemon: the daemon tool reports, starts and stops the daemon', async (t) => {
  const dir = serveDir(t);
  const socket = join(dir, 'd.sock');
  const { client } = await serve(t, dir, socket);
  const daemon = async (action) => (await client.callTool({ name: 'daemon', arguments: { action } }));

  let r = await daemon('status');
  assert.deepEqual(r.structuredContent, { socket_path: socket, message: 'Daemon is not running' });
  r = await daemon('info');
  assert.ok(!r.isError, text(r));
  assert.equal(r.structuredContent.running, true);
  assert.equal(r.structuredContent.version, '0.1.0');
  assert.match(r.structuredContent.uptime, /^\d+(ms|\.\ds)$/);
  assert.deepEqual(r.structuredContent.process_info, { active: 0, total_started: 0, total_failed: 0 });
  r = await daemon('start');
  assert.deepEqual(r.structuredContent, { running: true, socket_path: socket, success: true, message: 'Daemon is already running' });
  r = await daemon('stop');
  assert.equal(r.structuredContent.message, 'Daemon stopped successfully');
  await waitFor(async () => (await daemon('status')).structuredContent.message === 'Daemon is not running');
  // The next tool call brings a new daemon up.
  r = await client.callTool({ name: 'detect', arguments: {} });
  assert.ok(!r.isError, text(r));
  r = await daemon('restart');
  assert.equal(r.structuredContent.message, 'Daemon restarted successfully');
  r = await daemon('zap');
  assert.equal(text(r), 'unknown action "zap". Use: status, info, start, stop, restart');
});

eachMode('arguments that break the schema are refused before any handler', async (t, m) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'), m);
  for (const args of [{ action: 'list', tail: 'ten' }, { action: 'list', bogus: true }, {}]) {
    await assert.rejects(client.callTool({ name: 'proc', arguments: args }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      return true;
    });
  }
  if (m.mode === 'daemon') {
    // Nothing reached the daemon, so none was started.
    const r = await client.callTool({ name: 'daemon', arguments: { action: 'status' } });
    assert.equal(r.structuredContent.message, 'Daemon is not running');
  }
});

eachMode('serve ends cleanly when its input closes, writing nothing but protocol', (t, m) => {
  const dir = tempDir(t);
  const r = zelk(['serve', ...m.flags, '--socket', join(dir, 'd.sock')], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
  for (const line of m.logs) assert.match(r.stderr, line);
  if (m.mode === 'daemon') {
    const bare = zelk(['--socket', join(dir, 'd.sock')], { cwd: dir });
    assert.equal(bare.status, 0, bare.stderr);
    assert.match(bare.stderr, /MCP client shutdown complete/);
  } else {
    // --socket has no effect: no daemon was started there.
    assert.ok(!existsSync(join(dir, 'd.sock')));
  }
});
