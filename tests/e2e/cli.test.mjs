// The command tree as a user meets it: versions, help, argument errors,
// socket selection, .env loading and the foreground daemon's life cycle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import { ZELK, tempDir, zelk, startDaemon, sock } from './helpers.mjs';

test('version flags print the version text', () => {
  for (const flag of ['--version', '-v']) {
    const r = zelk([flag]);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, 'zelk v0.5.1\n');
  }
});

test('help texts: root, subcommands, help command', () => {
  const root = zelk(['--help']);
  assert.equal(root.status, 0);
  assert.match(root.stdout, /^Zelk is a development tool that provides:\n  - MCP server for AI coding assistants/);
  const names = [...root.stdout.matchAll(/^\s+(serve|run|daemon|up)\s/gm)].map((m) => m[1]);
  assert.deepEqual(names, ['serve', 'run', 'daemon', 'up']);
  assert.match(root.stdout, /Run as MCP server/);
  assert.match(root.stdout, /--socket/);

  const daemon = zelk(['help', 'daemon']);
  assert.equal(daemon.status, 0);
  assert.match(daemon.stdout, /^Manage the background daemon that maintains persistent state\.\n\nThe daemon manages/);
  const subs = [...daemon.stdout.matchAll(/^\s+(start|stop|restart|status|info)\s+(.*)$/gm)].map((m) => [m[1], m[2].trim()]);
  assert.deepEqual(subs, [
    ['start', 'Start the daemon'],
    ['stop', 'Stop the daemon'],
    ['restart', 'Restart the daemon'],
    ['status', 'Check daemon status'],
    ['info', 'Show daemon information'],
  ]);
  assert.match(zelk(['serve', '--help']).stdout, /--legacy.*Run in legacy mode \(no daemon\)/);
  assert.match(zelk(['up', '--help']).stdout, /^Start the daemon in the background and exit\./);
});

test('bad command lines exit 1 with the error and usage on stderr', () => {
  const run = zelk(['run']);
  assert.equal(run.status, 1);
  assert.match(run.stderr, /requires at least 1 arg\(s\), only received 0/);
  assert.match(run.stderr, /zelk run <command> \[args\.\.\.\]/);
  assert.equal(run.stdout, '');
  const unknown = zelk(['frobnicate']);
  assert.equal(unknown.status, 1);
  assert.notEqual(unknown.stderr, '');
  const badFlag = zelk(['daemon', 'status', '--nope']);
  assert.equal(badFlag.status, 1);
});

test('--socket is accepted before or after the subcommand', (t) => {
  const dir = tempDir(t);
  const path = sock(dir, 'x.sock');
  for (const args of [['--socket', path, 'daemon', 'status'], ['daemon', 'status', '--socket', path]]) {
    const r = zelk(args);
    assert.equal(r.status, 1, args.join(' '));
    assert.equal(r.stdout, 'Daemon is not running\n');
  }
});

test('daemon start runs in the foreground until SIGTERM', async (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  const d = await startDaemon(t, path);
  const status = zelk(['daemon', 'status', '--socket', path]);
  assert.equal(status.status, 0);
  assert.equal(status.stdout, `Daemon is running\nSocket: ${path}\n`);

  // A second daemon on the same socket refuses to start.
  const second = zelk(['daemon', 'start', '--socket', path]);
  assert.equal(second.status, 1);
  assert.match(second.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Failed to start daemon: failed to create socket: daemon already running$/m);

  d.child.kill('SIGTERM');
  const exit = await d.exited;
  assert.deepEqual(exit, { code: 0, signal: null });
  const lines = d.log().trim().split('\n').map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
  assert.deepEqual(lines, [
    `Daemon started, listening on ${path}`,
    `Daemon started on ${path}`,
    'Daemon shutdown signal received...',
    'Daemon stopping...',
    'Daemon stopped',
    'Daemon shutdown complete',
  ]);
  assert.equal(existsSync(path), false);
  assert.equal(existsSync(path + '.pid'), false);
});

test('SHUTDOWN over the socket ends the hosting process', async (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  const d = await startDaemon(t, path);
  const reply = await new Promise((resolve, reject) => {
    const c = net.createConnection(path, () => c.write('SHUTDOWN;;'));
    let data = '';
    c.on('data', (b) => (data += b));
    c.on('close', () => resolve(data));
    c.on('error', reject);
  });
  assert.equal(reply, 'OK shutting down;;');
  const exit = await d.exited;
  assert.equal(exit.code, 0);
  assert.equal(existsSync(path), false);
});

test('.env sets variables that are not already set', async (t) => {
  const dir = tempDir(t);
  const runtime = tempDir(t);
  const path = sock(runtime, 'korvane-mcp.sock');
  await startDaemon(t, path);
  writeFileSync(`${dir}/.env`, `# the daemon's runtime directory\nXDG_RUNTIME_DIR=${runtime}\n`);
  const env = { ...process.env };
  delete env.XDG_RUNTIME_DIR;
  const fromFile = zelk(['daemon', 'status'], { cwd: dir, env });
  assert.equal(fromFile.stdout, `Daemon is running\nSocket: ${path}\n`);
  const preset = zelk(['daemon', 'status'], { cwd: dir, env: { ...env, XDG_RUNTIME_DIR: dir } });
  assert.equal(preset.stdout, 'Daemon is not running\n');
});

test('without a subcommand: help at a terminal', () => {
  // script(1) gives zelk a pseudo-terminal as standard input.
  const r = spawnSync('script', ['-qec', `${ZELK}`, '/dev/null'], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0);
  assert.match(r.stdout, /Zelk is a development tool that provides:/);
});

test('completion scripts load in their shells', (t) => {
  const bash = zelk(['completion', 'bash']);
  assert.equal(bash.status, 0);
  const check = spawnSync('bash', ['-n'], { input: bash.stdout, encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  for (const shell of ['zsh', 'fish']) {
    const r = zelk(['completion', shell]);
    assert.equal(r.status, 0, shell);
    assert.match(r.stdout, /daemon/);
  }
  assert.equal(zelk(['completion', 'tcsh']).status, 1);
});
