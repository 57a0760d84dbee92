// Shared helpers for the end-to-end tests: the zelk binary, temporary
// directories with short paths (Unix socket paths are limited), running or
// starting the real executable, the proxy harness and the browser.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const ZELK = process.env.ZELK_BIN ?? resolve(import.meta.dirname, '../../build/bin/zelk');

export function tempDir(t) {
  const dir = mkdtempSync('/tmp/ze-');
  t.after(() => {
    // A daemon on a socket in here would outlive the directory (cleanups
    // run in the order they were added, so a test's own stop comes too late).
    for (const name of readdirSync(dir)) {
      if (name.endsWith('.sock')) zelk(['daemon', 'stop', '--socket', join(dir, name)]);
    }
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

// Runs zelk to completion; stdin is a pipe unless given.
export function zelk(args, { cwd, env, input = '', exe = ZELK } = {}) {
  const r = spawnSync(exe, args, { cwd, env: env ?? process.env, input, encoding: 'utf8', timeout: 30000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Starts `zelk daemon start` (with any further flags) in the foreground and
// waits for its socket.
export async function startDaemon(t, socket, { env, flags = [] } = {}) {
  const child = spawn(ZELK, ['daemon', 'start', ...flags, '--socket', socket], { env: env ?? process.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = exitOf(child);
  t.after(() => child.kill('SIGKILL'));
  await waitFor(() => existsSync(socket) || child.exitCode !== null);
  return { child, exited, log: () => log };
}

// Resolves with { code, signal } once the child has exited and its stderr
// has been read to the end: 'exit' can come before the last lines are read.
// The wait for stderr is bounded, since a process the child started may
// still hold it open.
export function exitOf(child) {
  return new Promise((res) => child.on('exit', (code, signal) => {
    const done = () => res({ code, signal });
    if (child.stderr.readableEnded) return done();
    child.stderr.once('end', done);
    setTimeout(done, 2000).unref();
  }));
}

export async function waitFor(cond, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out waiting for condition');
    await sleep(20);
  }
}

// A port that nothing listens on (it was free a moment ago).
export async function freePort() {
  const net = await import('node:net');
  const s = net.createServer();
  await new Promise((res) => s.listen(0, '127.0.0.1', res));
  const { port } = s.address();
  await new Promise((res) => s.close(res));
  return port;
}

export function sock(dir, name = 'd.sock') {
  return join(dir, name);
}

// A wire-protocol connection to the daemon: send() writes one command (with
// an optional data part) and resolves with the next reply, decoded.
export async function daemonConnection(path) {
  const net = await import('node:net');
  const socket = net.createConnection(path);
  await new Promise((res, rej) => { socket.once('connect', res); socket.once('error', rej); });
  let buffered = Buffer.alloc(0);
  const waiters = [];
  const replies = [];
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    let at;
    while ((at = buffered.indexOf(';;')) >= 0) {
      const text = buffered.subarray(0, at).toString('utf8').trim();
      buffered = buffered.subarray(at + 2);
      const [head, data] = text.split(' -- ');
      const [type, ...rest] = head.split(' ');
      const reply = { type, text: rest.join(' ') };
      if (data !== undefined) reply.data = Buffer.from(data.split('\n')[1] ?? '', 'base64').toString('utf8');
      if (waiters.length) waiters.shift()(reply); else replies.push(reply);
    }
  });
  return {
    send(command, data) {
      let msg = command;
      if (data !== undefined) {
        const b64 = Buffer.from(typeof data === 'string' ? data : JSON.stringify(data)).toString('base64');
        msg += ` -- ${b64.length}\n${b64}`;
      }
      socket.write(msg + ';;');
      return replies.length ? Promise.resolve(replies.shift()) : new Promise((res) => waiters.push(res));
    },
    close() { socket.destroy(); },
  };
}

// The proxy test harness built beside zelk: one proxy in front of a target,
// driven through its standard input.
export const PROXY_HARNESS = process.env.ZELK_PROXY_HARNESS ?? join(dirname(ZELK), 'zelk-proxy-harness');

// Starts the harness and waits for its "listening <addr>" line. The result's
// command(name) sends one command line and resolves with the parsed JSON
// answer; stop() ends standard input and resolves with the exit status
// (killing the harness when it has not gone within 10 s). The harness is
// stopped after the test in any case.
export async function startProxy(t, { target, port, maxLog, id, responseTimeoutMs, env = {} }) {
  const args = ['--target', target];
  if (responseTimeoutMs !== undefined) args.push('--response-timeout-ms', String(responseTimeoutMs));
  if (port !== undefined) args.push('--port', String(port));
  if (maxLog !== undefined) args.push('--max-log', String(maxLog));
  if (id !== undefined) args.push('--id', id);
  const child = spawn(PROXY_HARNESS, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((res) => {
    child.on('exit', (code, signal) => res({ code, signal }));
    child.on('error', (err) => { stderr += String(err); res({ code: null, signal: null }); });
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiters.length) waiters.shift()(line); else lines.push(line);
  });
  const nextLine = () => {
    if (lines.length) return Promise.resolve(lines.shift());
    return new Promise((res, rej) => {
      waiters.push(res);
      exited.then(({ code, signal }) => rej(new Error(`proxy harness exited (${code ?? signal}): ${stderr}`)));
    });
  };
  child.stdin.on('error', () => {});  // a harness that died is reported by nextLine

  let stopping;
  const stop = () => (stopping ??= (async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const status = await exited;
    clearTimeout(timer);
    return status;
  })());
  t.after(stop);

  const first = await Promise.race([nextLine(), sleep(10000).then(() => `no listening line within 10 s: ${stderr}`)]);
  const m = /^listening (.*):(\d+)$/.exec(first);
  if (!m) throw new Error(`unexpected first line from the proxy harness: ${first}`);
  const proxyPort = Number(m[2]);
  const command = async (name) => {
    child.stdin.write(`${name}\n`);
    return JSON.parse(await nextLine());
  };
  return {
    pid: child.pid,
    addr: `${m[1]}:${m[2]}`,
    port: proxyPort,
    url: `http://localhost:${proxyPort}`,
    alive: () => child.exitCode === null && child.signalCode === null,
    command,
    log: () => command('log'),
    stats: () => command('stats'),
    stop,
    stderr: () => stderr,
  };
}

// Chromium through playwright-core, on a fresh profile in a directory of its
// own (removed once the browser has closed, as it writes until then).
export async function launchBrowser(t) {
  const { chromium } = await import('playwright-core');
  const dir = mkdtempSync('/tmp/ze-');
  let context;
  t.after(async () => {
    await context?.close();
    rmSync(dir, { recursive: true, force: true });
  });
  context = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: { ...process.env, XDG_CONFIG_HOME: join(dir, 'xdg') },
  });
  return context;
}

// `zelk serve` with a daemon of its own in a fresh directory, through the
// official MCP client; both are stopped when the test ends. The client
// carries the directory and the daemon's socket (`dir`, `socket`).
export async function serveMCP(t) {
  const dir = mkdtempSync('/tmp/ze-');
  const socket = join(dir, 'd.sock');
  t.after(() => {
    zelk(['daemon', 'stop', '--socket', socket]);
    rmSync(dir, { recursive: true, force: true });
  });
  const transport = new StdioClientTransport({ command: ZELK, args: ['serve', '--socket', socket], cwd: dir, stderr: 'pipe' });
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return Object.assign(client, { dir, socket });
}

// Calls a tool that must succeed and returns its structured content.
export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${result.content?.map((c) => c.text).join('')}`);
  return result.structuredContent;
}
