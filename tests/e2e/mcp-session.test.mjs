// A whole assistant session against `zelk serve` with the official SDK
// client: a project's dev script run in the background and read back through
// `proc` (tail and grep), stopped; then the client goes away, the server ends
// cleanly and what it started lives on in the daemon. Also the MCP
// Inspector's CLI mode listing the tools, as a second, independent client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ZELK, zelk, waitFor, daemonConnection } from './helpers.mjs';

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

const text = (result) => result.content.map((c) => c.text).join('');

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    if (e.code === 'ESRCH') return false;
    throw e;
  }
};

test('a dev script runs in the background, is read with tail and grep, stopped, and outlives its server', async (t) => {
  const dir = serveDir(t);
  const socket = join(dir, 'd.sock');
  const project = join(dir, 'web');
  mkdirSync(project);
  writeFileSync(join(project, 'package.json'), JSON.stringify({
    name: 'web',
    scripts: { dev: 'for i in 1 2 3 4 5; do echo line $i; done; echo match-me; sleep 30' },
  }));

  const transport = new StdioClientTransport({
    command: ZELK, args: ['serve', '--socket', socket], cwd: dir, env: process.env, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  await client.connect(transport);
  const server = transport._process;  // the SDK keeps the child private; its exit status is the point here
  const exited = new Promise((res) => server.once('exit', (code, signal) => res({ code, signal })));
  let closed = false;
  t.after(() => { if (!closed) return client.close(); });

  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.ok(!r.isError, `${name} ${JSON.stringify(args)}: ${text(r)}`);
    return r.structuredContent;
  };
  const proc = (args) => call('proc', { process_id: 'dev', ...args });

  const run = await call('run', { path: project, script_name: 'dev', id: 'dev' });
  assert.equal(run.process_id, 'dev');
  assert.ok(run.pid > 0);
  assert.match(run.command, /npm/);

  // The script's lines come after npm's own banner; wait for the last one.
  await waitFor(async () => ((await proc({ action: 'output', stream: 'stdout' })).output ?? '').includes('\nmatch-me\n'));
  // The output's final newline ends an empty last line, which tail counts;
  // grep joins the kept lines without one.
  const tail = await proc({ action: 'output', stream: 'stdout', tail: 3 });
  assert.equal(tail.output, 'line 5\nmatch-me\n');
  const grep = await proc({ action: 'output', stream: 'stdout', grep: '^line.[24]$' });
  assert.equal(grep.output, 'line 2\nline 4');
  // npm's banner echoes the script text, which holds "line" and "match-me" too.
  const grepTail = await proc({ action: 'output', grep: 'line', tail: 2 });
  assert.equal(grepTail.output, 'line 4\nline 5');
  const grepV = await proc({ action: 'output', grep: '^line|^>|^$', grep_v: true });
  assert.equal(grepV.output, 'match-me');
  assert.equal((await proc({ action: 'status' })).state, 'running');

  await proc({ action: 'stop' });
  await waitFor(async () => !['running', 'stopping'].includes((await proc({ action: 'status' })).state));
  await waitFor(() => !alive(run.pid));

  // A second process, then the client leaves: the server ends on its own
  // (exit 0, before the SDK would resort to a signal) and the daemon keeps
  // the process.
  const sleeper = await call('run', { raw: true, command: 'sleep', args: ['30'], id: 'sleeper' });
  assert.ok(sleeper.pid > 0);
  assert.ok(alive(sleeper.pid));
  closed = true;
  await client.close();
  assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
  assert.ok(alive(sleeper.pid), 'the process started through the server ended with it');

  const daemon = await daemonConnection(socket);
  const stop = await daemon.send('PROC STOP sleeper');
  daemon.close();
  assert.equal(stop.type, 'JSON', stop.text);
  await waitFor(() => !alive(sleeper.pid));
  const daemonStop = zelk(['daemon', 'stop', '--socket', socket]);
  assert.equal(daemonStop.status, 0, daemonStop.stderr);
});

test('the MCP Inspector CLI lists the seven tools', (t) => {
  const dir = serveDir(t);
  const inspector = resolve(import.meta.dirname, '../../node_modules/.bin/mcp-inspector');
  const r = spawnSync(inspector, ['--cli', ZELK, 'serve', '--socket', join(dir, 'd.sock'), '--method', 'tools/list'], {
    cwd: dir, encoding: 'utf8', timeout: 60000,
  });
  assert.equal(r.status, 0, r.stderr);
  const { tools } = JSON.parse(r.stdout);
  assert.deepEqual(tools.map((x) => x.name), ['detect', 'run', 'proc', 'proxy', 'proxylog', 'currentpage', 'daemon']);
});
