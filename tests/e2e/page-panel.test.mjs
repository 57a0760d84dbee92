// The page's floating indicator, its message panel and sketch mode, driven
// in headless Chromium with the mouse and keyboard through a real proxy (the
// proxy harness): attachments are logged as captures, the sent message
// carries them, a sketch saved from the panel is attached and a sketch sent
// on its own becomes a PNG. Then the whole way into a terminal: the daemon's
// proxy and `zelk run` wrapping a stand-in of an AI tool on a PTY, which gets
// the message with its attachments and the saved sketch typed into it.
// Screenshots of what the user sees go to $ZELK_SHOTS when it is set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ZELK, callTool, daemonConnection, launchBrowser, serveMCP, startProxy, waitFor, zelk } from './helpers.mjs';

const ROOT = new URL('../..', import.meta.url).pathname;
const H2C_PATH = '/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js';
const H2C_FILE = join(ROOT, 'node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');
const SHOTS = process.env.ZELK_SHOTS;

const PAGE = `<!doctype html>
<html><head><title>Checkout</title>
<style>
  body { margin: 0; font: 16px sans-serif; background: #eef2ff; color: #1e293b; }
  header { padding: 20px 40px; background: #1e293b; color: #fff; }
  main { padding: 30px 40px; height: 1600px; }
  .card { background: #fff; border-radius: 8px; padding: 20px; width: 420px; }
  #save { padding: 10px 18px; font-size: 16px; }
</style></head>
<body><header><h1 id="title">Checkout</h1></header>
<main><div class="card"><p id="intro">Review your order before paying.</p>
<button id="save" class="btn primary">Save order</button></div></main></body></html>`;

// The app under development; it serves the screenshot library at its
// package-CDN path when asked to (the bundle loads it from there through
// ZELK_HTML2CANVAS_HOST), and a 404 otherwise.
async function startApp(t, { library }) {
  const server = http.createServer((req, res) => {
    if (req.url === H2C_PATH && library) {
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Access-Control-Allow-Origin': '*' });
      res.end(readFileSync(H2C_FILE));
    } else if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

// The first truthy value of get(), waited for.
async function until(get, ms = 10000) {
  let value;
  await waitFor(async () => (value = await get()), ms);
  return value;
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is not shown`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 3 });
  await page.mouse.move(to.x, to.y, { steps: 3 });
  await page.mouse.up();
}

async function clickAt(page, p) {
  await page.mouse.click(p.x, p.y);
}

const panelOpen = (page) => page.evaluate(() => window.__korvane_indicator.state.isExpanded &&
  getComputedStyle(document.getElementById('__korvane-panel')).display !== 'none');
const chips = (page) => page.$$eval('#__korvane-attachments > span', (list) => list.map((c) => c.textContent));
const elements = (page) => page.evaluate(() => window.__korvane_sketch.state.elements.map((e) =>
  ({ type: e.type, x: e.x, y: e.y, width: e.width, height: e.height, text: e.text })));

async function openSketchFromPanel(page) {
  await page.getByRole('button', { name: 'Sketch' }).click();
  await page.waitForSelector('#__korvane-sketch-canvas');
}

// Draws a rectangle (bottom right to top left), an arrow (right to left), a
// text and a marker with the sketch's own tool buttons.
async function drawShapes(page) {
  await page.click('#__korvane-tool-rectangle');
  await drag(page, { x: 700, y: 330 }, { x: 520, y: 220 });
  await page.click('#__korvane-tool-arrow');
  await drag(page, { x: 900, y: 280 }, { x: 730, y: 280 });
  await page.click('#__korvane-tool-text');
  await clickAt(page, { x: 520, y: 380 });
  await page.waitForSelector('#__korvane-sketch input[placeholder="Type text..."]');
  await page.keyboard.type('Make this bigger');
  await page.keyboard.press('Enter');
  await page.click('#__korvane-tool-marker');
  await clickAt(page, { x: 560, y: 260 });
}

// The fixture app (with or without the screenshot library) behind a proxy
// whose sketch images go to a directory of the test's, open in Chromium at
// 1200 x 760.
async function openFixture(t, { library }) {
  const images = mkdtempSync('/tmp/ze-img-');
  t.after(() => rmSync(images, { recursive: true, force: true }));
  const app = await startApp(t, { library });
  const proxy = await startProxy(t, { target: app, id: 'web', env: { ZELK_HTML2CANVAS_HOST: app, TMPDIR: images } });
  const context = await launchBrowser(t);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.goto(`${proxy.url}/`);
  return { images, proxy, page };
}

test('the panel: indicator, attachments, a sketch, sending, and not sending while disconnected',
  { timeout: 120000 }, async (t) => {
    const { images, proxy, page } = await openFixture(t, { library: true });
    await page.waitForFunction(() => window.__korvane_core?.isConnected() && typeof window.html2canvas === 'function');

    // The button: 20 px from the left and bottom edges, its dot green.
    await page.waitForSelector('#__korvane-status');
    await page.waitForFunction(() =>
      getComputedStyle(document.getElementById('__korvane-status')).backgroundColor === 'rgb(34, 197, 94)');
    const place = await page.evaluate(() => {
      const r = document.getElementById('__korvane-indicator').getBoundingClientRect();
      return { left: r.left, bottom: window.innerHeight - r.bottom, width: r.width };
    });
    assert.deepEqual(place, { left: 20, bottom: 20, width: 52 });

    // Activity from the wrapper pulses the ring; anything but true stops it.
    const ring = async (active) => page.evaluate((a) => {
      window.__korvane_core.ws().dispatchEvent(new MessageEvent('message',
        { data: JSON.stringify({ type: 'activity', payload: { active: a } }) }));
      return document.getElementById('__korvane-activity-ring').classList.contains('__korvane-active');
    }, active);
    assert.equal(await ring(true), true);
    await shot(page, 'indicator-active');
    assert.equal(await ring('yes'), false);

    // A click opens the panel; Send with nothing written sends nothing.
    await clickAt(page, await centre(page, '#__korvane-indicator'));
    await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    assert.equal(await panelOpen(page), true);

    await page.click('#__korvane-message');
    await page.keyboard.type('Make the save button green');

    // Element: the button under the pointer is outlined and picked.
    await page.getByRole('button', { name: 'Element' }).click();
    const save = await centre(page, '#save');
    await page.mouse.move(save.x, save.y, { steps: 2 });
    await clickAt(page, save);
    await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 1);
    assert.equal(await panelOpen(page), true);

    // Screen area, with the page scrolled: a sliver adds nothing, a real
    // area is recorded in document coordinates.
    await page.evaluate(() => window.scrollTo(0, 100));
    await page.getByRole('button', { name: 'Screenshot' }).click();
    await drag(page, { x: 100, y: 150 }, { x: 115, y: 450 });
    await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
    assert.equal((await chips(page)).length, 1);
    await page.getByRole('button', { name: 'Screenshot' }).click();
    await page.waitForSelector('#__korvane-selection');
    assert.match(await page.textContent('#__korvane-selection'), /Click and drag to select area \u2022 ESC to cancel/);
    await drag(page, { x: 100, y: 150 }, { x: 400, y: 350 });
    await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 2);

    // Sketch: snapshot behind, shapes drawn, two undone and redone.
    await openSketchFromPanel(page);
    assert.equal(await page.evaluate(() => window.__korvane_sketch.state.backgroundImage !== null), true);
    await drawShapes(page);
    const drawn = await elements(page);
    assert.deepEqual(drawn.map((e) => e.type), ['rectangle', 'arrow', 'text', 'marker']);
    assert.deepEqual(drawn[0], { type: 'rectangle', x: 520, y: 220, width: 180, height: 110, text: '' });
    assert.equal(drawn[1].width < 0, true, 'the arrow keeps its direction');
    assert.equal(drawn[2].text, 'Make this bigger');
    assert.equal(drawn[3].text, '1');
    await shot(page, 'sketch');
    await page.keyboard.press('Control+z');
    await page.getByRole('button', { name: 'Undo' }).click();
    assert.deepEqual((await elements(page)).map((e) => e.type), ['rectangle', 'arrow']);
    await page.getByRole('button', { name: 'Redo' }).click();
    await page.keyboard.press('Control+Shift+z');
    assert.deepEqual((await elements(page)).map((e) => e.type), ['rectangle', 'arrow', 'text', 'marker']);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 3);
    assert.equal(await page.$('#__korvane-sketch'), null);
    assert.deepEqual((await chips(page)).map((c) => c.trim()), ['#save', '300\u00d7200 area', '4 elements']);
    await page.check('#__korvane-notify');
    await shot(page, 'panel-attachments');

    await page.getByRole('button', { name: 'Send', exact: true }).click();
    // No `zelk run` behind this proxy: the message is only logged, and the
    // panel says so and keeps it.
    await page.waitForFunction(() => /^Recorded in the proxy log only/.test(
      document.getElementById('__korvane-notice').textContent));
    assert.equal(await page.textContent('#__korvane-notice'), 'Recorded in the proxy log only, not sent to an AI ' +
      'tool: no zelk run is connected to type it into an AI tool. Your message is kept.');
    assert.equal(await panelOpen(page), true);
    assert.equal(await page.inputValue('#__korvane-message'), 'Make the save button green');
    assert.equal((await chips(page)).length, 3);
    await shot(page, 'panel-logged-only');
    await page.evaluate(() => window.__korvane_indicator.togglePanel(false));

    // The proxy logged each capture under the id the message names.
    const log = await until(async () => {
      const entries = await proxy.log();
      return entries.some((e) => e.type === 'panel_message') ? entries : null;
    });
    const one = (type) => log.filter((e) => e.type === type).map((e) => e[type]);
    assert.equal(one('panel_message').length, 1, 'the empty Send sent nothing');
    const [element] = one('element_capture');
    const [area] = one('screenshot_capture');
    const [sketch] = one('sketch_capture');
    assert.equal(element.selector, '#save');
    assert.equal(element.tag, 'button');
    assert.equal(element.element_id, 'save');
    assert.deepEqual(area.area, { x: 100, y: 250, width: 300, height: 200 });
    assert.equal(area.summary, 'Screenshot area at (100,250) size 300x200');
    assert.equal(sketch.element_count, 4);
    assert.equal(sketch.summary, 'Sketch with 4 elements');
    assert.equal(statSync(sketch.file_path).mode & 0o777, 0o600);

    const [message] = one('panel_message');
    const text = message.message;
    assert.match(text, /^Make the save button green\n\n---\n\*\*Context from page:\*\* http:\/\/localhost:\d+\/\n\n/);
    assert.ok(text.includes(`- Element \`${element.id}\`: \`#save\` (button)`), text);
    assert.ok(text.includes(`- Screenshot \`${area.id}\`: Screenshot area at (100,250) size 300x200`), text);
    assert.ok(text.includes(`- Sketch \`${sketch.id}\`: Sketch with 4 elements`), text);
    assert.ok(text.endsWith('*Use `proxylog` to fetch capture details. Use `proxy exec` to inspect or interact ' +
      'with the page.*'), text);
    assert.equal(message.request_notification, true);
    assert.deepEqual(message.attachments.map((a) => [a.type, a.selector ?? '', a.text ?? '']), [
      ['element', '#save', 'Save order'],
      ['screenshot', '', 'Screenshot area at (100,250) size 300x200'],
      ['sketch', '', 'Sketch with 4 elements'],
    ]);

    // With the proxy gone, Send keeps the text and says it was not sent.
    await proxy.stop();
    await page.waitForFunction(() => !window.__korvane_core.isConnected());
    await page.waitForFunction(() =>
      getComputedStyle(document.getElementById('__korvane-status')).backgroundColor === 'rgb(239, 68, 68)');
    await clickAt(page, await centre(page, '#__korvane-indicator'));
    await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
    await page.fill('#__korvane-message', '');
    await page.click('#__korvane-message');
    await page.keyboard.type('written offline');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    assert.equal(await panelOpen(page), true);
    assert.equal(await page.inputValue('#__korvane-message'), 'written offline');
    assert.match(await page.textContent('#__korvane-notice'), /^Not sent/);
    // The notice made the panel taller: it grew upwards, clear of the button.
    const panelBox = await page.locator('#__korvane-panel').boundingBox();
    const buttonBox = await page.locator('#__korvane-indicator').boundingBox();
    assert.ok(panelBox.y + panelBox.height <= buttonBox.y, JSON.stringify({ panelBox, buttonBox }));
    await shot(page, 'panel-not-sent');
  });

test('sketch mode without the screenshot library, its tools, history and saving; the button remembers its place',
  { timeout: 120000 }, async (t) => {
    const { images, proxy, page } = await openFixture(t, { library: false });
    await page.waitForFunction(() => window.__korvane_core?.isConnected());
    await page.waitForSelector('#__korvane-indicator');
    assert.equal(await page.evaluate(() => typeof window.html2canvas), 'undefined');

    // Without the library the surface opens over a half-transparent white veil.
    await page.evaluate(() => window.__korvane.sketch.open());
    await page.waitForSelector('#__korvane-sketch-canvas');
    const veil = await page.evaluate(() => {
      const ctx = document.getElementById('__korvane-sketch-canvas').getContext('2d');
      return Array.from(ctx.getImageData(5, 5, 1, 1).data);
    });
    assert.deepEqual(veil.slice(0, 3), [255, 255, 255]);
    assert.ok(Math.abs(veil[3] - 128) <= 1, `veil alpha ${veil[3]}`);
    await shot(page, 'sketch-no-library');

    // A 4 by 4 drag adds nothing; markers count on across a clear.
    await page.click('#__korvane-tool-rectangle');
    await drag(page, { x: 400, y: 400 }, { x: 404, y: 404 });
    assert.deepEqual(await elements(page), []);
    await page.click('#__korvane-tool-marker');
    await clickAt(page, { x: 400, y: 300 });
    await clickAt(page, { x: 450, y: 300 });
    await page.getByRole('button', { name: 'Clear' }).click();
    await clickAt(page, { x: 500, y: 300 });
    assert.deepEqual((await elements(page)).map((e) => e.text), ['3']);
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.getByRole('button', { name: 'Undo' }).click();
    assert.deepEqual((await elements(page)).map((e) => e.text), ['1', '2']);

    // Select, copy, paste: the copies sit 20 px further and are selected;
    // Delete removes them.
    await page.click('#__korvane-tool-select');
    await clickAt(page, { x: 400, y: 280 });
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Control+v');
    const pasted = await elements(page);
    assert.equal(pasted.length, 3);
    assert.deepEqual([pasted[2].x - pasted[0].x, pasted[2].y - pasted[0].y], [20, 20]);
    await page.keyboard.press('Delete');
    assert.equal((await elements(page)).length, 2);

    // A note has its default text; the document says version 1.
    await page.evaluate(() => window.__korvane_sketch.setTool('note'));
    await drag(page, { x: 700, y: 200 }, { x: 860, y: 300 });
    const doc = await page.evaluate(() => window.__korvane_sketch.toJSON());
    assert.equal(doc.version, 1);
    assert.equal(doc.elements.at(-1).type, 'note');
    assert.equal(doc.elements.at(-1).text, 'Note...');
    assert.deepEqual(Object.keys(doc.settings).sort(), ['fillColor', 'fontSize', 'roughness', 'strokeColor', 'strokeWidth']);

    // Done without a panel sends the sketch, saved as a private PNG.
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForFunction(() => !window.__korvane_sketch.state.isActive);
    const saved = await until(async () => (await proxy.log()).find((e) => e.type === 'sketch')?.sketch);
    assert.equal(saved.element_count, 3);
    assert.equal(statSync(saved.file_path).mode & 0o777, 0o600);
    assert.equal(readFileSync(saved.file_path).subarray(1, 4).toString(), 'PNG');

    // Opened from the panel, the spoken "save" goes to the panel's save
    // callback, as Done does; the microphone shows only with a voice module.
    const open = async () => {
      await page.evaluate(() => window.__korvane_sketch.init());
      await page.waitForSelector('#__korvane-sketch-canvas');
    };
    await page.evaluate(() => {
      window.__saved = [];
      window.__korvane_sketch.onSave = (s) => window.__saved.push(s.elementCount);
      window.__korvane_voice = { isSupported: () => ({ proxy: true, webspeech: false, any: true }) };
    });
    await open();
    assert.ok(await page.$('#__korvane-voice-btn'));
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('korvane-voice-command',
      { detail: { action: 'save' } })));
    assert.deepEqual(await page.evaluate(() => window.__saved), [3]);
    assert.equal(await page.$('#__korvane-sketch'), null);

    // An empty drawing's Done closes without calling the save callback.
    await page.evaluate(() => {
      delete window.__korvane_voice;
      window.__korvane_sketch.onSave = (s) => window.__saved.push(s.elementCount);
    });
    await open();
    assert.equal(await page.$('#__korvane-voice-btn'), null);
    await page.getByRole('button', { name: 'Clear' }).click();
    await page.getByRole('button', { name: 'Done' }).click();
    assert.deepEqual(await page.evaluate(() => window.__saved), [3]);
    assert.equal(await page.$('#__korvane-sketch'), null);
    assert.equal((await proxy.log()).filter((e) => e.type === 'sketch').length, 1);

    // Escape closes an open sketch.
    await open();
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#__korvane-sketch'), null);

    // The button dragged to the top right stays there after a reload.
    const from = await centre(page, '#__korvane-indicator');
    await drag(page, from, { x: 1199, y: 1 });
    assert.equal(await page.evaluate(() => window.__korvane_indicator.state.isExpanded), false,
      'a drag does not open the panel');
    await page.reload();
    await page.waitForSelector('#__korvane-indicator');
    const moved = await page.evaluate(() => {
      const r = document.getElementById('__korvane-indicator').getBoundingClientRect();
      return { right: window.innerWidth - r.right, top: r.top };
    });
    assert.deepEqual(moved, { right: 0, top: 0 });
  });

test('a panel message with attachments and a saved sketch are typed into the wrapped tool', { timeout: 150000 },
  async (t) => {
    const dir = mkdtempSync('/tmp/ze-');
    const socket = join(dir, 'd.sock');
    const overlay = join(dir, 'o.sock');
    const images = join(dir, 'img');
    t.after(() => {
      zelk(['daemon', 'stop', '--socket', socket]);
      rmSync(dir, { recursive: true, force: true });
    });
    const app = await startApp(t, { library: true });
    mkdirSync(images);

    const transport = new StdioClientTransport({
      command: ZELK, args: ['serve', '--socket', socket], cwd: dir,
      env: { ...process.env, ZELK_HTML2CANVAS_HOST: app, TMPDIR: images }, stderr: 'pipe',
    });
    const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
    await client.connect(transport);
    t.after(() => client.close());
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      assert.ok(!r.isError, JSON.stringify(r.content));
      return r.structuredContent;
    };
    const started = await call('proxy', { action: 'start', id: 'web', target_url: app, port: 0 });
    const port = Number(started.listen_addr.split(':').pop());

    // The stand-in AI tool is cat: what is typed into it comes back out.
    const line = `${ZELK} --socket ${socket} run --overlay-socket ${overlay} cat`;
    const wrapper = spawn('script', ['-qfec', line, '/dev/null'], {
      cwd: dir, env: { ...process.env, TERM: 'xterm-256color' }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let screen = '';
    wrapper.stdout.on('data', (d) => (screen += d.toString('utf8')));
    t.after(() => wrapper.kill('SIGKILL'));
    const conn = await daemonConnection(socket);
    t.after(() => conn.close());
    await waitFor(async () => {
      const r = await conn.send('OVERLAY GET');
      return `${r.text} ${r.data ?? ''}`.includes(overlay);
    }, 30000);
    // The terminal's text without the wrapper's status row and escapes.
    const text = () => screen.replace(/\x1b7[\s\S]*?\x1b8/g, '').replace(/\x1b(\[[0-9;?]*[A-Za-z]|[78])/g, '')
      .replace(/\r/g, '');
    const typed = (what) => waitFor(() => text().includes(what), 30000)
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(what)} not in ${JSON.stringify(text())}`); });

    const context = await launchBrowser(t);
    const page = await context.newPage();
    await page.setViewportSize({ width: 1200, height: 760 });
    await page.goto(`http://localhost:${port}/`);
    await page.waitForFunction(() => window.__korvane_core?.isConnected() && typeof window.html2canvas === 'function');

    await clickAt(page, await centre(page, '#__korvane-indicator'));
    await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
    await page.click('#__korvane-message');
    await page.keyboard.type('Make the save button green');
    await page.getByRole('button', { name: 'Element' }).click();
    const save = await centre(page, '#save');
    await page.mouse.move(save.x, save.y, { steps: 2 });
    await clickAt(page, save);
    await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 1);
    await openSketchFromPanel(page);
    await page.click('#__korvane-tool-rectangle');
    await drag(page, { x: 500, y: 200 }, { x: 700, y: 320 });
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 2);
    await page.check('#__korvane-notify');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    // The wrapper took it: the panel says so and is cleared.
    await page.waitForFunction(() =>
      document.getElementById('__korvane-notice').textContent === 'Typed into the AI tool.', null, { timeout: 30000 });
    assert.equal(await page.inputValue('#__korvane-message'), '');
    assert.deepEqual(await chips(page), []);

    await typed('Make the save button green');
    // Line by line: the terminal's echo and cat's copy of the lines interleave.
    await typed('\n[Attachments]\n');
    await typed('\n1. element: #save (Save order)\n');
    await typed('\n2. sketch: Sketch with 1 elements\n');
    await typed('[Note: When complete, please send a toast notification using: proxy {action: "toast", id: "web", ' +
      'toast_message: "Done!", toast_type: "success"}]');
    const ids = [...text().matchAll(/- (?:Element|Sketch) `(ctx_[0-9a-z]+)`/g)].map((m) => m[1]);
    assert.equal(new Set(ids).size, 2, text());

    // proxylog gives what the message's ids point at.
    const entries = async (types) => (await call('proxylog', { proxy_id: 'web', types })).entries ?? [];
    const [element] = await entries(['element_capture']);
    assert.ok(ids.includes(element.data.id));
    assert.equal(element.data.selector, '#save');
    assert.equal(element.data.tag, 'button');
    const [sketch] = await entries(['sketch_capture']);
    assert.ok(ids.includes(sketch.data.id));
    assert.equal(sketch.data.element_count, 1);
    assert.equal(statSync(sketch.data.file_path).mode & 0o777, 0o600);

    // A sketch sent on its own is typed as the path of its saved image.
    await page.evaluate(() => window.__korvane.sketch.open());
    await page.waitForSelector('#__korvane-sketch-canvas');
    await page.click('#__korvane-tool-ellipse');
    await drag(page, { x: 300, y: 300 }, { x: 420, y: 380 });
    await page.getByRole('button', { name: 'Done' }).click();
    const saved = await until(() => /\[Sketch saved: (\S+) with (\d+) elements\]/.exec(text()), 30000)
      .catch((e) => { throw new Error(`${e.message}: no saved sketch in ${JSON.stringify(text())}`); });
    const [, path, count] = saved;
    assert.equal(count, '2');
    assert.ok(existsSync(path), path);
    assert.equal(statSync(path).mode & 0o777, 0o600);
  });

test('with no zelk run registered the panel says a message was logged only, and keeps it; an oversized one is refused',
  { timeout: 120000 }, async (t) => {
    const client = await serveMCP(t);
    const app = await startApp(t, { library: false });
    const started = await callTool(client, 'proxy', { action: 'start', id: 'web', target_url: app, port: 0 });
    const port = Number(started.listen_addr.split(':').pop());
    const context = await launchBrowser(t);
    const page = await context.newPage();
    await page.goto(`http://localhost:${port}/`);
    await page.waitForFunction(() => window.__korvane_core?.isConnected());
    const notice = () => page.textContent('#__korvane-notice');
    const sendText = async (text) => {
      await page.fill('#__korvane-message', text);
      await page.getByRole('button', { name: 'Send', exact: true }).click();
      await page.waitForFunction(() => /^(Recorded|Not sent|Typed)/.test(
        document.getElementById('__korvane-notice').textContent), null, { timeout: 30000 });
    };

    await clickAt(page, await centre(page, '#__korvane-indicator'));
    await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
    await sendText('Please fix the header');
    assert.equal(await notice(), 'Recorded in the proxy log only, not sent to an AI tool: no zelk run is connected ' +
      'to type it into an AI tool. Your message is kept.');
    assert.equal(await page.inputValue('#__korvane-message'), 'Please fix the header');
    assert.equal(await panelOpen(page), true);
    const logged = await callTool(client, 'proxylog', { proxy_id: 'web', types: ['panel_message'] });
    assert.equal(logged.entries.length, 1);
    assert.equal(logged.entries[0].data.message, 'Please fix the header');

    const long = 'x'.repeat(16 * 1024 + 1);
    await sendText(long);
    assert.equal(await notice(), 'Not sent: message too long: 16385 bytes, at most 16384 bytes. Your message is kept.');
    assert.equal((await page.inputValue('#__korvane-message')).length, long.length);
    const after = await callTool(client, 'proxylog', { proxy_id: 'web', types: ['panel_message'] });
    assert.equal(after.entries.length, 1, 'the refused message was logged');
  });
