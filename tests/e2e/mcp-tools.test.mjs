// zelk's MCP tools in daemon mode, through `zelk serve` and the official SDK
// client: the catalogue as listed, project detection, running a command and
// reading it back (grep phrases and folders with spaces included),
// cancelling a foreground run, daemon refusals as tool errors, the `daemon`
// tool, and arguments refused by the schema before any handler runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { ZELK, tempDir, zelk, waitFor } from './helpers.mjs';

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

async function serve(t, dir, socket) {
  const transport = new StdioClientTransport({
    command: ZELK, args: ['serve', '--socket', socket], cwd: dir, env: process.env, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  t.after(() => client.close());
  return { client, errors, stderr: () => stderr };
}

const text = (result) => result.content.map((c) => c.text).join('');

test('serve lists the seven tools with their schemas and identity', async (t) => {
  const dir = serveDir(t);
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'));
  assert.deepEqual(client.getServerVersion(), { name: 'zelk', version: '0.5.1' });
  assert.match(client.getInstructions(), /^Development tool server for project detection/);
  assert.match(client.getInstructions(), /- daemon: Manage the background daemon service$/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), ['detect', 'run', 'proc', 'proxy', 'proxylog', 'currentpage', 'daemon']);
  const byName = Object.fromEntries(tools.map((x) => [x.name, x]));
  const required = (schema) => schema.required ?? [];
  assert.deepEqual(required(byName.detect.inputSchema), []);
  assert.deepEqual(required(byName.run.inputSchema), []);
  assert.deepEqual(required(byName.proc.inputSchema), ['action']);
  assert.deepEqual(required(byName.proxylog.inputSchema), ['proxy_id']);
  assert.deepEqual(required(byName.daemon.inputSchema), ['action']);
  assert.deepEqual(required(byName.detect.outputSchema), ['type', 'name', 'scripts']);
  assert.deepEqual(required(byName.run.outputSchema), ['process_id', 'pid', 'command']);
  assert.deepEqual(byName.proc.inputSchema.properties.tail, { type: 'integer', description: 'Last N lines only' });
  assert.deepEqual(byName.proxy.outputSchema.properties.log_stats.type, ['object', 'null']);
  assert.equal(byName.proc.inputSchema.additionalProperties, false);
  assert.match(byName.daemon.description, /^Manage the korvane daemon service\./);
  assert.equal(Buffer.byteLength(byName.proxy.description), 2515);
  assert.deepEqual(errors, []);
});

test('detect reports Node, Go and Python projects through the daemon', async (t) => {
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
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'));

  const detect = async (path) => {
    const r = await client.callTool({ name: 'detect', arguments: { path } });
    assert.ok(!r.isError, text(r));
    assert.deepEqual(JSON.parse(text(r)), r.structuredContent);
    return r.structuredContent;
  };
  const n = await detect(node);
  assert.equal(n.type, 'node');
  assert.equal(n.name, '');
  assert.equal(n.package_manager, 'npm');
  assert.ok(n.scripts.includes('dev') && n.scripts.includes('test'), JSON.stringify(n));
  assert.equal(n.metadata, undefined);
  const g = await detect(go);
  assert.equal(g.type, 'go');
  assert.ok(g.scripts.includes('test'), JSON.stringify(g));
  const p = await detect('tool');  // relative to the server's directory
  assert.equal(p.type, 'python');
  const e = await detect(empty);
  assert.deepEqual(e.scripts, []);
  assert.deepEqual(errors, []);
});

test('run in the background, then read it back with proc', async (t) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'));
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
  assert.deepEqual(out.structuredContent, { process_id: 'greet', output: 'hello\n' });

  const list = await client.callTool({ name: 'proc', arguments: { action: 'list' } });
  assert.equal(list.structuredContent.count, 1);
  assert.equal(list.structuredContent.processes[0].id, 'greet');
});

test('grep phrases and project folders with spaces work through the tools', async (t) => {
  const dir = serveDir(t);
  const app = join(dir, 'My App');
  mkdirSync(app);
  writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'my-app', scripts: { dev: 'vite' } }));
  const { client, errors } = await serve(t, dir, join(dir, 'd.sock'));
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

test('cancelling a foreground run ends it and frees the session', async (t) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'));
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

  // The next calls are answered although the process still runs: nothing
  // waits behind the cancelled run.
  const status = await client.callTool({ name: 'proc', arguments: { action: 'status', process_id: 'long' } });
  assert.ok(!status.isError, text(status));
  assert.equal(status.structuredContent.state, 'running');
  const stop = await client.callTool({ name: 'proc', arguments: { action: 'stop', process_id: 'long', force: true } });
  assert.ok(!stop.isError, text(stop));
});

test('refusals and failed checks come back as tool errors', async (t) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'));
  const call = (name, args) => client.callTool({ name, arguments: args });

  const missing = await call('proc', { action: 'output', process_id: 'nope' });
  assert.equal(missing.isError, true);
  assert.match(text(missing), /^proc failed: daemon error: \[not_found\] /);
  assert.equal(missing.structuredContent, undefined);

  const unknown = await call('proc', { action: 'bogus' });
  assert.equal(text(unknown), 'unknown action "bogus"');
  const port = await call('proc', { action: 'cleanup_port', port: 0 });
  assert.equal(text(port), 'valid port number required (1-65535)');

  // The daemon refuses an unknown proxy (or, where it has no proxies yet,
  // the verb itself); either way the tool shows its refusal as is.
  const proxy = await call('proxy', { action: 'status', id: 'nope' });
  assert.equal(proxy.isError, true);
  assert.match(text(proxy), /^proxy failed: daemon error: \[(not_found|internal)\] /);
});

test('the daemon tool reports, starts and stops the daemon', async (t) => {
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

test('arguments that break the schema are refused before any handler', async (t) => {
  const dir = serveDir(t);
  const { client } = await serve(t, dir, join(dir, 'd.sock'));
  for (const args of [{ action: 'list', tail: 'ten' }, { action: 'list', bogus: true }, {}]) {
    await assert.rejects(client.callTool({ name: 'proc', arguments: args }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      return true;
    });
  }
  // Nothing reached the daemon, so none was started.
  const r = await client.callTool({ name: 'daemon', arguments: { action: 'status' } });
  assert.equal(r.structuredContent.message, 'Daemon is not running');
});

test('serve ends cleanly when its input closes, writing nothing but protocol', (t) => {
  const dir = tempDir(t);
  const r = zelk(['serve', '--socket', join(dir, 'd.sock')], { cwd: dir });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
  assert.match(r.stderr, /Starting zelk v0\.5\.1 \(daemon mode\)/);
  assert.match(r.stderr, /MCP client shutdown complete/);
  const bare = zelk(['--socket', join(dir, 'd.sock')], { cwd: dir });
  assert.equal(bare.status, 0, bare.stderr);
  assert.match(bare.stderr, /MCP client shutdown complete/);
});
