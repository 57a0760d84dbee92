// A real page through a proxy started with the MCP `proxy` tool: the official
// MCP client, `zelk serve` (in daemon mode with the daemon it brings up, and
// in legacy mode with the proxy inside the server), the page bundle and
// headless Chromium. The page connects back, its error and load timings
// reach `proxylog`, `currentpage` shows its session, `proxy exec` reads the
// page, a `proxy toast` shows in its DOM, and a screenshot message becomes a
// PNG file. The page API's families answer about the page as it is, and the
// reference texts come back for help and describe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import WebSocket from 'ws';
import { ZELK, launchBrowser, waitFor, zelk } from './helpers.mjs';

const ROOT = new URL('../..', import.meta.url).pathname;
const H2C_PATH = '/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js';
const H2C_FILE = join(ROOT, 'node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');
// The smallest valid PNG: a 1x1 transparent pixel.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

const PAGE = `<!doctype html>
<html><head><title>Fixture Page</title>
<style>
  body { margin: 0; }
  #row { display: flex; width: 400px; height: 50px; }
  #row > div { flex: 1; }
  #grid { display: grid; grid-template-columns: 100px 100px; }
  #clip { width: 50px; height: 20px; overflow: hidden; white-space: nowrap; }
  #layer { position: relative; z-index: 5; }
  #gone { display: none; }
</style></head>
<body><h1 id="hello">Hello from the fixture</h1>
<div id="row"><div id="a">a</div><div id="b">b</div></div>
<div id="grid"><span>1</span><span>2</span></div>
<div id="clip">a long line that does not fit in fifty pixels</div>
<div id="layer">layer</div>
<div id="gone">hidden</div>
<form id="f"><input name="q"></form>
<script>setTimeout(() => { throw new Error('fixture boom'); }, 300);</script>
</body></html>`;

// The app under development, which also serves the screenshot library the
// bundle loads (the proxies are pointed at it by ZELK_HTML2CANVAS_HOST).
async function startApp(t) {
  const server = http.createServer((req, res) => {
    if (req.url === H2C_PATH) {
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
      res.end(readFileSync(H2C_FILE));
      return;
    }
    if (req.url !== '/') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

async function serve(t, env, flags = []) {
  const dir = mkdtempSync('/tmp/ze-');
  const socket = join(dir, 'd.sock');
  t.after(() => {
    zelk(['daemon', 'stop', '--socket', socket]);
    rmSync(dir, { recursive: true, force: true });
  });
  const transport = new StdioClientTransport({
    command: ZELK, args: ['serve', ...flags, '--socket', socket], cwd: dir, env: { ...process.env, ...env }, stderr: 'pipe',
  });
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return { client, dir };
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name} ${JSON.stringify(args)}: ${result.content?.map((c) => c.text).join('')}`);
  return result.structuredContent;
}

// Both server modes; legacy mode has no toast action.
const MODES = [{ mode: 'daemon', flags: [], toast: true }, { mode: 'legacy', flags: ['--legacy'], toast: false }];

for (const m of MODES) test(`${m.mode}: a page through an MCP-started proxy reports back and answers the tools`, { timeout: 120000 }, async (t) => {
  const app = await startApp(t);
  const shots = mkdtempSync('/tmp/ze-shots-');
  t.after(() => rmSync(shots, { recursive: true, force: true }));
  const { client } = await serve(t, { ZELK_HTML2CANVAS_HOST: app, TMPDIR: shots }, m.flags);

  const started = await call(client, 'proxy', { action: 'start', id: 'web', target_url: app, port: 0 });
  const port = Number(started.listen_addr.split(':').pop());
  assert.ok(port > 0, started.listen_addr);
  assert.match(started.message, new RegExp(`http://localhost:${port}`));

  const context = await launchBrowser(t);
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/`);
  await page.waitForFunction(() => window.__korvane_core?.isConnected());
  assert.equal(await page.textContent('#hello'), 'Hello from the fixture');
  assert.equal(await page.evaluate(() => typeof window.html2canvas), 'function', 'html2canvas did not load');

  // The uncaught error and the load timings arrive in the traffic log.
  const entries = async (types) => (await call(client, 'proxylog', { proxy_id: 'web', types })).entries ?? [];
  // (Generous limits: on a loaded machine the page's reports can take a while.)
  await waitFor(async () => (await entries(['error'])).some((e) => /fixture boom/.test(e.data.message)), 30000);
  await waitFor(async () => (await entries(['performance'])).length > 0, 30000);
  const [perf] = await entries(['performance']);
  assert.ok(perf.data.load_time_ms >= 0);

  // The page's session, with its error.
  const listed = await call(client, 'currentpage', { proxy_id: 'web' });
  assert.equal(listed.count, 1);
  const [session] = listed.sessions;
  assert.equal(session.url, '/');
  assert.equal(session.has_performance, true);
  const detailed = await call(client, 'currentpage', { proxy_id: 'web', action: 'get', session_id: session.id });
  assert.match(detailed.session.errors[0].message, /fixture boom/);

  // Code runs in the page.
  const exec = await call(client, 'proxy', { action: 'exec', id: 'web', code: 'document.title' });
  assert.equal(exec.success, true);
  assert.match(exec.message, /Result: Fixture Page/);

  // The page API answers about the page as it really is.
  const run = async (code) => {
    const r = await call(client, 'proxy', { action: 'exec', id: 'web', code });
    assert.equal(r.success, true, r.message);
    return JSON.parse(r.message.split('\nResult: ')[1].split('\nDuration: ')[0]);
  };
  const info = await run('__korvane.inspect("#row")');
  assert.equal(info.layout.flexbox.container, true);
  assert.equal(info.position.rect.width, 400);
  assert.equal((await run('__korvane.getLayout("#grid")')).grid.container, true);
  assert.equal((await run('__korvane.isVisible("#gone")')).reason, 'display: none');
  assert.equal((await run('__korvane.checkOverlap("#a", "#b")')).overlaps, true);  // they share an edge
  const layout = await run('__korvane.diagnoseLayout()');
  assert.ok(layout.overflows.overflows.some((o) => o.selector === '#clip'), JSON.stringify(layout.overflows));
  assert.ok(layout.stackingContexts.contexts.some((c) => c.selector === '#layer'));
  const { highlightId } = await run('__korvane.highlight("#hello")');
  assert.equal(await page.locator('#__korvane-overlays > div').count(), 1);
  await run(`__korvane.removeHighlight(${JSON.stringify(highlightId)}); __korvane.clearAllOverlays(); true`);
  assert.equal(await page.locator('#__korvane-overlays').count(), 0);
  const shot = await run('__korvane.screenshot("api-shot", "#hello")');
  assert.equal(shot.selector, '#hello');
  // Files are named by the proxy; the page's name is the record's label.
  const shotFile = async (name) => (await entries(['screenshot'])).find((e) => e.data.name === name)?.data.file_path;
  await waitFor(async () => existsSync((await shotFile('api-shot')) ?? ''), 30000);
  assert.match(await shotFile('api-shot'), new RegExp(`^${shots}/web-screenshot-\\d+\\.png$`));

  // The reference texts, without a page.
  const help = await call(client, 'proxy', { action: 'exec', help: true });
  assert.equal(help.success, true);
  assert.match(help.message, /screenshot/);
  const described = await call(client, 'proxy', { action: 'exec', describe: 'screenshot' });
  assert.equal(described.success, true);
  assert.match(described.message, /screenshot\(/);

  // A toast shows in the page.
  if (m.toast) {
    await call(client, 'proxy', { action: 'toast', id: 'web', toast_type: 'success', toast_title: 'Done',
      toast_message: 'Build finished' });
    await page.waitForSelector('#__korvane-toast-container >> text=Build finished');
  }

  // A screenshot message from the page becomes a PNG file in TMPDIR.
  await page.evaluate((data) => window.__korvane_core.send('screenshot',
    { name: 'e2e', data: `data:image/png;base64,${data}`, width: 1, height: 1, format: 'png' }), PIXEL);
  let file;
  await waitFor(async () => (file = await shotFile('e2e')) !== undefined, 30000);
  assert.deepEqual([...readFileSync(file).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  // A sketch's image is kept on disk: proxylog names the file and carries
  // none of the image's bytes.
  const image = `data:image/png;base64,${PIXEL}`;
  await page.evaluate((img) => {
    window.__korvane_core.send('sketch', { image: img, element_count: 1, sketch: { version: 1, elements: [] } });
    window.__korvane_core.send('sketch_capture', { id: 'ctx_e2e', data: { image: img, elementCount: 1 } });
  }, image);
  let sketches;
  await waitFor(async () => (sketches = await entries(['sketch', 'sketch_capture'])).length === 2, 30000);
  const answer = JSON.stringify(await call(client, 'proxylog', { proxy_id: 'web' }));
  assert.equal(answer.includes(PIXEL), false, answer.slice(0, 400));
  for (const e of sketches) {
    assert.ok(existsSync(e.data.file_path), JSON.stringify(e));
    assert.equal(e.data.image_data ?? '', '');
  }
  const files = [file, ...sketches.map((e) => e.data.file_path)];

  // Only pages of this proxy, on a loopback name, may open the channel.
  const refused = (url, options) => new Promise((resolve) => {
    const ws = new WebSocket(url, options);
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('open', () => { ws.close(); resolve(101); });
    ws.on('error', () => {});
  });
  const metrics = `ws://127.0.0.1:${port}/__korvane_metrics`;
  assert.equal(await refused(metrics, { origin: 'http://evil.example' }), 403);
  assert.equal(await refused(metrics, { headers: { Host: `evil.example:${port}` }, origin: `http://evil.example:${port}` }), 403);
  assert.equal(await refused(metrics, {}), 101);

  // Stopping the proxy removes its images.
  await call(client, 'proxy', { action: 'stop', id: 'web' });
  for (const f of files) assert.equal(existsSync(f), false, f);
});
