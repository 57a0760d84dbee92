// A daemon restart while a user works through its proxies: Chromium has a
// Vite app open through one proxy (its page channel and Vite's HMR socket
// relayed), a client holds a kept-alive connection to it, and another
// proxy's recorded port has been taken by another program. After
// `zelk daemon restart --persist` the user sees the first proxy back on its
// port with the page's channel reconnected on its own, the other one back on
// a port of its own while its recorded one stays in the state file, the log
// lines that say so, and a traffic log that answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { cpSync, existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createServer as createViteServer } from 'vite';
import { ZELK, daemonConnection, exitOf, freePort, launchBrowser, sock, startDaemon, tempDir, waitFor } from './helpers.mjs';

const APP = resolve(import.meta.dirname, 'fixtures/vite-app');
const json = (reply) => JSON.parse(reply.data);
const portOf = (addr) => Number(addr.split(':').pop());

// A plain origin for the second proxy.
async function startOrigin(t) {
  const server = http.createServer((req, res) => res.end(`origin saw ${req.url}`));
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

// Another program on the port: it listens and never answers.
async function takePort(t, port) {
  const server = net.createServer(() => {});
  await new Promise((res, rej) => { server.once('error', rej); server.listen(port, '127.0.0.1', res); });
  t.after(() => new Promise((res) => server.close(res)));
}

test('a daemon restart under traffic brings every proxy back and the page reconnects', { timeout: 180000 }, async (t) => {
  const dir = tempDir(t);
  const socket = sock(dir);
  const env = { ...process.env, XDG_STATE_HOME: join(dir, 'state'), ZELK_HTML2CANVAS_HOST: 'http://127.0.0.1:9' };
  delete env.ZELK_PERSIST;
  const stateFile = join(dir, 'state', 'korvane-mcp', 'state.json');

  const app = join(dir, 'app');
  cpSync(APP, app, { recursive: true });
  // The HMR client is pinned to the proxy's port: its socket goes through it.
  const appPort = await freePort();
  const vite = await createViteServer({
    root: app,
    configFile: false,
    logLevel: 'silent',
    clearScreen: false,
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: { clientPort: appPort } },
  });
  await vite.listen();
  t.after(() => vite.close());
  const viteUrl = `http://127.0.0.1:${vite.httpServer.address().port}`;
  const origin = await startOrigin(t);
  const recorded = await freePort();

  // First daemon: both proxies on the ports asked for, then a plain stop.
  let d = await startDaemon(t, socket, { env, flags: ['--persist'] });
  let conn = await daemonConnection(socket);
  assert.equal(portOf(json(await conn.send(`PROXY START app ${viteUrl} ${appPort}`, { path: dir })).listen_addr), appPort);
  assert.equal(portOf(json(await conn.send(`PROXY START side ${origin} ${recorded}`, { path: dir })).listen_addr), recorded);
  assert.equal((await conn.send('SHUTDOWN')).type, 'OK');
  conn.close();
  assert.equal((await d.exited).code, 0, d.log());

  // While no daemon runs, another program takes the side proxy's port.
  await takePort(t, recorded);
  d = await startDaemon(t, socket, { env, flags: ['--persist'] });
  conn = await daemonConnection(socket);
  // Logged once the proxy is back, after "restored proxy side".
  const busy = new RegExp(`proxy side: port ${recorded} was busy; it stays recorded for the next start`);
  await conn.send('PING');
  await waitFor(() => busy.test(d.log()));

  // The user's traffic: the app in Chromium, and a kept-alive client.
  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(new URL(ws.url()).pathname));
  await page.goto(`http://localhost:${appPort}/`);
  await page.waitForFunction(() => document.querySelector('#app')?.textContent === 'Hello from the app');
  await waitFor(() => page.evaluate(() => window.__korvane_core?.isConnected() === true));
  assert.ok(sockets.includes('/__korvane_metrics'), sockets.join(' '));
  assert.ok(sockets.some((p) => p !== '/__korvane_metrics'), `no HMR socket: ${sockets.join(' ')}`);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  t.after(() => agent.destroy());
  const fetchKept = () => new Promise((res, rej) => {
    http.get({ host: '127.0.0.1', port: appPort, path: '/main.js', agent }, (r) => {
      const { socket } = r;
      let body = '';
      r.on('data', (c) => (body += c));
      r.on('end', () => res({ status: r.statusCode, body, socket }));
    }).on('error', rej);
  });
  const kept = await fetchKept();
  assert.equal(kept.status, 200);
  const keptClosed = new Promise((res) => kept.socket.once('close', res));
  const channelsBefore = sockets.filter((p) => p === '/__korvane_metrics').length;

  // The restart, as a user runs it; it stays in the foreground.
  const restart = spawn(ZELK, ['daemon', 'restart', '--persist', '--socket', socket], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  restart.stderr.on('data', (c) => (log += c));
  const restartExited = exitOf(restart);
  t.after(() => restart.kill('SIGKILL'));
  await waitFor(() => busy.test(log), 30000);
  await d.exited;

  assert.match(log, /\[Daemon\] restoring 2 proxies from state/);
  assert.match(log, new RegExp(`\\[Daemon\\] restored proxy app -> ${viteUrl} on port ${appPort}\\b`));
  const side = new RegExp(`\\[Daemon\\] restored proxy side -> ${origin} on port (\\d+)`).exec(log);
  assert.ok(side, log);
  const sidePort = Number(side[1]);
  assert.notEqual(sidePort, recorded);
  assert.equal(await (await fetch(`http://127.0.0.1:${sidePort}/again`)).text(), 'origin saw /again');
  await waitFor(() => existsSync(stateFile));
  assert.deepEqual(JSON.parse(readFileSync(stateFile, 'utf8')).proxies.map((p) => [p.id, p.port]),
    [['app', appPort], ['side', recorded]]);

  // The kept-alive connection was ended with the old daemon; the next
  // request opens a new one.
  await keptClosed;
  assert.equal((await fetchKept()).status, 200);

  // The page finds the proxy again by itself (its channel, and Vite's
  // client, which reloads the page once its server answers).
  await waitFor(() => sockets.filter((p) => p === '/__korvane_metrics').length > channelsBefore, 60000);
  await waitFor(() => page.evaluate(() => window.__korvane_core?.isConnected() === true), 30000);
  conn = await daemonConnection(socket);
  const entries = json(await conn.send('PROXYLOG QUERY app'));
  assert.ok(entries.count >= 1, JSON.stringify(entries).slice(0, 300));
  conn.close();

  restart.kill('SIGTERM');
  assert.equal((await restartExited).code, 0, log);
});
