// Managing a daemon from the outside: up, daemon info, stop and restart,
// with the real executable and real background daemons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, writeFileSync, readFileSync, chmodSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { ZELK, exitOf, tempDir, zelk, sock, waitFor } from './helpers.mjs';

// Stops whatever daemon a test left on the socket.
function stopAfter(t, path) {
  t.after(() => zelk(['daemon', 'stop', '--socket', path]));
}

test('up starts a detached daemon once; info and stop manage it', (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  stopAfter(t, path);
  const first = zelk(['up', '--socket', path]);
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stdout, `Daemon started (socket: ${path})\n`);
  // The daemon outlives the command that started it.
  assert.equal(zelk(['daemon', 'status', '--socket', path]).status, 0);
  const second = zelk(['up', '--socket', path]);
  assert.equal(second.status, 0);
  assert.equal(second.stdout, 'Daemon is already running\n');

  const info = zelk(['daemon', 'info', '--socket', path]);
  assert.equal(info.status, 0);
  assert.match(info.stdout, new RegExp(
    `^Daemon v0\\.1\\.0\\nSocket: ${path.replace(/[.]/g, '\\.')}\\nUptime: \\d+s\\nClients: 1\\n` +
    'Processes: 0 active, 0 total, 0 failed\\nProxies: 0 active, 0 total\\n$'));

  const stop = zelk(['daemon', 'stop', '--socket', path]);
  assert.equal(stop.status, 0);
  assert.equal(stop.stdout, 'Daemon stopped\n');
  const again = zelk(['daemon', 'stop', '--socket', path]);
  assert.equal(again.status, 1);
  assert.equal(again.stderr, 'Daemon is not running: socket not found\n');
  const noInfo = zelk(['daemon', 'info', '--socket', path]);
  assert.equal(noInfo.status, 1);
  assert.equal(noInfo.stderr, 'Daemon is not running: socket not found\n');
});

test('up prefers a sibling named like the executable plus -daemon', async (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  stopAfter(t, path);
  const exe = join(dir, 'zelk');
  copyFileSync(ZELK, exe);
  chmodSync(exe, 0o755);
  const marker = join(dir, 'args');
  writeFileSync(`${exe}-daemon`, `#!/bin/sh\necho "$@" > '${marker}'\nexec '${exe}' "$@"\n`, { mode: 0o755 });
  const r = zelk(['up', '--socket', path], { exe });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(readFileSync(marker, 'utf8'), `daemon start --socket ${path}\n`);
});

test('daemon restart replaces a running daemon and stays in the foreground', async (t) => {
  const dir = tempDir(t);
  const path = sock(dir);
  stopAfter(t, path);
  assert.equal(zelk(['up', '--socket', path]).status, 0);
  const before = readFileSync(`${path}.pid`, 'utf8');
  const child = spawn(ZELK, ['daemon', 'restart', '--socket', path], { stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  await waitFor(() => existsSync(`${path}.pid`) && readFileSync(`${path}.pid`, 'utf8') === String(child.pid));
  assert.notEqual(before, String(child.pid));
  assert.equal(zelk(['daemon', 'status', '--socket', path]).status, 0);
  const exited = exitOf(child);
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.match(log, /Daemon started on /);
  assert.match(log, /Daemon shutdown complete/);
});
