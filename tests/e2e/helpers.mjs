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
