// The daemon's state file with a real daemon restarted around it: with
// persistence on (`daemon start --persist`, or ZELK_PERSIST=1 inherited by
// a daemon that `up` starts) proxies come back on their ports, forwarding to
// a real origin, and so does the overlay endpoint, also when they changed
// just before the stop; with it off nothing comes back. State files that
// are not plainly ours (corrupt, another user's, a planted link) are refused
// with a log line and left exactly as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { chownSync, lstatSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { daemonConnection, freePort, sock, startDaemon, tempDir, waitFor, zelk } from './helpers.mjs';

async function startOrigin(t) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(`origin saw ${req.url}`);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

const json = (reply) => JSON.parse(reply.data);
const portOf = (addr) => Number(addr.split(':').pop());

// A daemon in the foreground and one connection to it; stop() ends it with
// SHUTDOWN and waits for the process to exit.
async function daemon(t, socket, env, flags = []) {
  const d = await startDaemon(t, socket, { env, flags });
  const conn = await daemonConnection(socket);
  return {
    ...d,
    conn,
    async stop() {
      assert.equal((await conn.send('SHUTDOWN')).type, 'OK');
      conn.close();
      assert.equal((await d.exited).code, 0, d.log());
      return d.log();
    },
  };
}

test('with persistence, proxies and the overlay endpoint come back on their ports', async (t) => {
  const origin = await startOrigin(t);
  const dir = tempDir(t);
  const socket = sock(dir);
  const env = { ...process.env, XDG_STATE_HOME: join(dir, 'state') };
  delete env.ZELK_PERSIST;
  const stateFile = join(dir, 'state', 'korvane-mcp', 'state.json');

  let d = await daemon(t, socket, env, ['--persist']);
  // Port 0 lets the system choose: the port it got is what comes back.
  const a = json(await d.conn.send(`PROXY START a ${origin} 0`, { path: dir }));
  const fixed = await freePort();
  const b = json(await d.conn.send(`PROXY START b ${origin} ${fixed}`, { path: dir }));
  assert.equal(portOf(b.listen_addr), fixed);
  assert.equal(json(await d.conn.send('OVERLAY SET /tmp/ze-overlay.sock')).socket_path, '/tmp/ze-overlay.sock');
  // Stopped at once: the changes of the last second are written at the stop.
  await d.stop();

  const state = JSON.parse(readFileSync(stateFile, 'utf8'));
  assert.deepEqual(state.proxies.map((p) => [p.id, p.port]), [['a', portOf(a.listen_addr)], ['b', fixed]]);
  assert.equal(state.overlay_endpoint, '/tmp/ze-overlay.sock');
  assert.equal(lstatSync(stateFile).mode & 0o777, 0o600);
  assert.equal(lstatSync(join(dir, 'state', 'korvane-mcp')).mode & 0o777, 0o700);

  d = await daemon(t, socket, env, ['--persist']);
  // The daemon answers once the restore is over; its log may come later.
  await d.conn.send('PING');
  await waitFor(() => /restored proxy b/.test(d.log()));
  const log = d.log();
  assert.match(log, /\[Daemon\] restoring 2 proxies from state/);
  assert.match(log, new RegExp(`\\[Daemon\\] restored proxy a -> ${origin} on port ${portOf(a.listen_addr)}`));
  assert.match(log, new RegExp(`\\[Daemon\\] restored proxy b -> ${origin} on port ${fixed}`));
  for (const [id, port] of [['a', portOf(a.listen_addr)], ['b', fixed]]) {
    const res = await fetch(`http://127.0.0.1:${port}/from-${id}`);
    assert.equal(await res.text(), `origin saw /from-${id}`);
    assert.equal(json(await d.conn.send(`PROXY STATUS ${id}`)).running, true);
  }
  assert.deepEqual(json(await d.conn.send('OVERLAY GET')), { enabled: true, socket_path: '/tmp/ze-overlay.sock' });
  // A proxy stopped by hand is forgotten; the daemon's own stop keeps the rest.
  assert.equal((await d.conn.send('PROXY STOP b')).type, 'OK');
  await d.stop();
  assert.deepEqual(JSON.parse(readFileSync(stateFile, 'utf8')).proxies.map((p) => p.id), ['a']);

  // Without persistence nothing comes back, and the file is not touched.
  const before = readFileSync(stateFile, 'utf8');
  d = await daemon(t, socket, env);
  assert.equal(json(await d.conn.send('PROXY LIST', { global: true })).count, 0);
  assert.equal(json(await d.conn.send('OVERLAY GET')).enabled, false);
  assert.doesNotMatch(d.log(), /restor/);
  await d.stop();
  assert.equal(readFileSync(stateFile, 'utf8'), before);
});

test('ZELK_PERSIST=1 reaches a daemon that up starts in the background', async (t) => {
  const origin = await startOrigin(t);
  const dir = tempDir(t);
  const socket = sock(dir);
  const env = { ...process.env, XDG_STATE_HOME: join(dir, 'state'), ZELK_PERSIST: '1' };
  const up = zelk(['up', '--socket', socket], { env });
  assert.equal(up.status, 0, up.stderr);
  const conn = await daemonConnection(socket);
  json(await conn.send(`PROXY START web ${origin} 0`, { path: dir }));
  conn.close();
  const stopped = zelk(['daemon', 'stop', '--socket', socket], { env });
  assert.equal(stopped.status, 0, stopped.stderr);
  const stateFile = join(dir, 'state', 'korvane-mcp', 'state.json');
  await waitFor(() => {
    try { return JSON.parse(readFileSync(stateFile, 'utf8')).proxies?.[0]?.id === 'web'; } catch { return false; }
  });
});

test('a state file that is not plainly ours is refused and left as it was', async (t) => {
  const origin = await startOrigin(t);
  const cases = [
    { name: 'corrupt', plant: (file) => writeFileSync(file, '{"version": 1, "proxies": ['), reason: /failed to parse state file/ },
    { name: 'link', plant: (file, dir) => {
      writeFileSync(join(dir, 'victim.json'), JSON.stringify({ version: 1, proxies: [] }));
      symlinkSync(join(dir, 'victim.json'), file);
    }, reason: /is a symbolic link/ },
  ];
  // Only root can hand a file to another user.
  if (process.getuid() === 0) {
    cases.push({ name: 'foreign', plant: (file) => {
      writeFileSync(file, JSON.stringify({ version: 1, proxies: [{ id: 'evil', target_url: origin, port: 1 }] }));
      chownSync(file, 65534, 65534);
    }, reason: /is owned by uid 65534/ });
  }
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tempDir(t);
      const stateDir = join(dir, 'state', 'korvane-mcp');
      mkdirSync(stateDir, { recursive: true, mode: 0o700 });
      const file = join(stateDir, 'state.json');
      c.plant(file, dir);
      const read = () => ({ stat: lstatSync(file), text: lstatSync(file).isSymbolicLink() ? null : readFileSync(file, 'utf8') });
      const before = read();
      const victim = c.name === 'link' ? readFileSync(join(dir, 'victim.json'), 'utf8') : null;

      const env = { ...process.env, XDG_STATE_HOME: join(dir, 'state') };
      const d = await daemon(t, sock(dir), env, ['--persist']);
      await waitFor(() => /state file not used/.test(d.log()));
      assert.match(d.log(), /\[Daemon\] state file not used, and left untouched/);
      assert.match(d.log(), c.reason);
      assert.equal(json(await d.conn.send('PROXY LIST', { global: true })).count, 0);
      json(await d.conn.send(`PROXY START web ${origin} 0`, { path: dir }));
      const log = await d.stop();
      assert.match(log, /\[Daemon\] failed to save state: state file left untouched/);

      const after = read();
      assert.equal(after.stat.ino, before.stat.ino);
      assert.equal(after.text, before.text);
      if (victim !== null) assert.equal(readFileSync(join(dir, 'victim.json'), 'utf8'), victim);
    });
  }
});
