// A real browser on a real dev server through the proxy: Chromium loads a
// small Vite app via the proxy harness, gets the page bundle (whose
// html2canvas-pro script must pass its integrity check), and sees an edit of
// a source file arrive over Vite's HMR WebSocket, relayed by the proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createServer as createViteServer } from 'vite';
import { startProxy, freePort, launchBrowser } from './helpers.mjs';

const APP = resolve(import.meta.dirname, 'fixtures/vite-app');
const H2C_PATH = '/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js';
const H2C_FILE = resolve(import.meta.dirname, '../../node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');

// Serves the installed html2canvas-pro file at its package-CDN path. The
// bundle loads it with an integrity hash, hence a CORS request.
async function startScriptHost(t) {
  const script = readFileSync(H2C_FILE);
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    if (req.url !== H2C_PATH) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/javascript', 'Access-Control-Allow-Origin': '*' });
    res.end(script);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return { url: `http://127.0.0.1:${server.address().port}`, hits };
}


test('a Vite app through the proxy renders, carries the bundle and updates over HMR', { timeout: 120000 }, async (t) => {
  // The app is a copy, as the test edits it; Vite stops before it goes.
  const dir = mkdtempSync('/tmp/ze-');
  let vite;
  t.after(async () => {
    await vite?.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const app = join(dir, 'app');
  cpSync(APP, app, { recursive: true });
  const scripts = await startScriptHost(t);

  // Vite's client falls back to the dev server's own port when its HMR
  // socket fails; pinning the client to the proxy's port means an update can
  // only arrive through the proxy.
  const proxyPort = await freePort();
  vite = await createViteServer({
    root: app,
    configFile: false,
    logLevel: 'silent',
    clearScreen: false,
    server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: { clientPort: proxyPort } },
  });
  await vite.listen();
  const viteUrl = `http://127.0.0.1:${vite.httpServer.address().port}`;

  const proxy = await startProxy(t, { target: viteUrl, port: proxyPort, env: { ZELK_HTML2CANVAS_HOST: scripts.url } });
  assert.equal(proxy.port, proxyPort, 'the proxy did not get the port the HMR client was pinned to');

  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));

  const response = await page.goto(`${proxy.url}/`);
  assert.equal(response.status(), 200);
  await page.waitForFunction(() => document.querySelector('#app')?.textContent === 'Hello from the app');

  // The bundle sits right before </head>, after Vite's own client script.
  const html = await response.text();
  const head = html.slice(0, html.indexOf('</head>'));
  const bundleAt = head.indexOf(`${scripts.url}${H2C_PATH}`);
  assert.ok(bundleAt > head.indexOf('/@vite/client'), `bundle missing or misplaced:\n${head.slice(0, 400)}`);
  assert.match(head, /<\/script>\s*$/);

  const loaded = await page.waitForFunction(() => typeof window.html2canvas === 'function', null, { timeout: 15000 })
    .then(() => true, () => false);
  if (!loaded) {
    const file = readFileSync(H2C_FILE);
    const want = ['sha256', 'sha384', 'sha512'].map((a) => `${a}-${createHash(a).update(file).digest('base64')}`);
    const tag = /<script[^>]*html2canvas-pro[^>]*>/.exec(head)?.[0];
    assert.fail(`html2canvas-pro did not load (requests: ${scripts.hits}); tag ${tag}; the file's hashes: ${want.join(' ')}`);
  }

  await page.evaluate(() => { window.__beforeEdit = true; });
  writeFileSync(join(app, 'message.js'), "export const text = 'Edited while running';\n");
  const updated = await page.waitForFunction(() => document.querySelector('#app')?.textContent === 'Edited while running', null, { timeout: 20000 })
    .then(() => true, () => false);
  const entries = (await proxy.log()).filter((e) => e.type === 'http').map((e) => e.http);
  const seen = entries.map((e) => `${e.status_code} ${e.url}`).join(', ');
  assert.ok(updated, `the edit did not reach the page; proxy log: ${seen}`);
  assert.equal(await page.evaluate(() => window.__beforeEdit), true, 'the page reloaded instead of taking the update');

  assert.ok(entries.some((e) => e.status_code === 101 && e.url.startsWith('/?token=')), `no HMR WebSocket in the log: ${seen}`);
  const sessions = await proxy.command('sessions');
  assert.ok(sessions.some((s) => s.url === '/' && s.resources.some((r) => r.url === '/main.js')),
    `no page session for / with /main.js: ${JSON.stringify(sessions.map((s) => [s.url, s.resources.map((r) => r.url)]))}`);
  if (pageErrors.length) t.diagnostic(`page errors: ${pageErrors.join(' | ')}`);
});

test('server-sent events reach a page through the proxy one by one', { timeout: 120000 }, async (t) => {
  // The server sends each event only once the page has reported the one
  // before: a proxy that holds a trickle back leaves the page waiting.
  const EVENTS = 5;
  let stream = null;
  let reported = 0;
  const origin = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://origin');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      return res.end(`<!doctype html><html><head><title>events</title></head><body><script>
        window.__events = [];
        const source = new EventSource('/events');
        source.onmessage = (e) => { window.__events.push(e.data); fetch('/seen?n=' + e.data); };
      </script></body></html>`);
    }
    if (url.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      stream = res;
      return res.write('data: 1\n\n');
    }
    if (url.pathname === '/seen') {
      const n = Number(url.searchParams.get('n'));
      res.writeHead(204);
      res.end();
      if (n !== reported + 1) return;
      reported = n;
      if (n < EVENTS) stream?.write(`data: ${n + 1}\n\n`);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((res) => origin.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => {
    origin.closeAllConnections();
    origin.close(res);
  }));
  const originUrl = `http://127.0.0.1:${origin.address().port}`;
  // The page's screenshot library is asked of the origin (which has none)
  // rather than of the network.
  const proxy = await startProxy(t, { target: originUrl, env: { ZELK_HTML2CANVAS_HOST: originUrl } });

  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(`${proxy.url}/`);
  const all = await page.waitForFunction((n) => window.__events?.length >= n, EVENTS, { timeout: 30000 })
    .then(() => true, () => false);
  const got = await page.evaluate(() => window.__events);
  assert.ok(all, `the page has only the events ${JSON.stringify(got)}: the stream was held back`);
  assert.deepEqual(got, ['1', '2', '3', '4', '5']);
});
