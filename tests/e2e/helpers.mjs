// Shared helpers for the end-to-end tests: the zelk binary, temporary
// directories with short paths (Unix socket paths are limited), and running
// or starting the real executable.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const ZELK = process.env.ZELK_BIN ?? resolve(import.meta.dirname, '../../build/bin/zelk');

export function tempDir(t) {
  const dir = mkdtempSync('/tmp/ze-');
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs zelk to completion; stdin is a pipe unless given.
export function zelk(args, { cwd, env, input = '', exe = ZELK } = {}) {
  const r = spawnSync(exe, args, { cwd, env: env ?? process.env, input, encoding: 'utf8', timeout: 30000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Starts `zelk daemon start` in the foreground and waits for its socket.
export async function startDaemon(t, socket, { env } = {}) {
  const child = spawn(ZELK, ['daemon', 'start', '--socket', socket], { env: env ?? process.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((res) => child.on('exit', (code, signal) => res({ code, signal })));
  t.after(() => child.kill('SIGKILL'));
  await waitFor(() => existsSync(socket) || child.exitCode !== null);
  return { child, exited, log: () => log };
}

export async function waitFor(cond, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('timed out waiting for condition');
    await sleep(20);
  }
}

export function sock(dir, name = 'd.sock') {
  return join(dir, name);
}
