// Captures attached in the page's panel while the page has lost its proxy,
// in headless Chromium through the real proxy (the proxy harness): their
// chips say they are not sent yet, and once the proxy is back on its port
// and the page has reconnected they reach its log under the ids the chips
// show, before the message that names them. The sketch's image is saved as
// a file the proxy named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { basename } from 'node:path';
import { launchBrowser, startProxy, waitFor } from './helpers.mjs';

const PAGE = `<!doctype html>
<html><head><title>Checkout</title>
<style>body { margin: 0; font: 16px sans-serif; } main { padding: 40px; } #save { padding: 10px 18px; }</style>
</head><body><main><button id="save">Save order</button></main></body></html>`;

async function startApp(t) {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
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

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} is not shown`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
}

const chips = (page) => page.$$eval('#__korvane-attachments > span', (list) =>
  list.map((c) => ({ id: c.dataset.id, pending: c.dataset.pending === 'true', title: c.title })));

test('captures made while disconnected are sent once the page reconnects', { timeout: 180000 }, async (t) => {
  const images = mkdtempSync('/tmp/ze-img-');
  t.after(() => rmSync(images, { recursive: true, force: true }));
  const app = await startApp(t);
  const env = { TMPDIR: images };
  const first = await startProxy(t, { target: app, id: 'web', env });
  const context = await launchBrowser(t);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.goto(`${first.url}/`);
  await page.waitForFunction(() => window.__korvane_core?.isConnected());
  await page.waitForSelector('#__korvane-indicator');

  // The proxy goes away; the page notices.
  await first.stop();
  await page.waitForFunction(() => !window.__korvane_core.isConnected());

  // An element and a sketch attached meanwhile: chips, marked as not sent.
  const button = await centre(page, '#__korvane-indicator');
  await page.mouse.click(button.x, button.y);
  await page.waitForFunction(() => window.__korvane_indicator.state.isExpanded);
  await page.getByRole('button', { name: 'Element' }).click();
  const save = await centre(page, '#save');
  await page.mouse.move(save.x, save.y, { steps: 2 });
  await page.mouse.click(save.x, save.y);
  await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 1);
  await page.getByRole('button', { name: 'Sketch' }).click();
  await page.waitForSelector('#__korvane-sketch-canvas');
  await page.click('#__korvane-tool-rectangle');
  await drag(page, { x: 500, y: 200 }, { x: 700, y: 320 });
  await page.getByRole('button', { name: 'Done' }).click();
  await page.waitForFunction(() => window.__korvane_indicator.state.attachments.length === 2);
  const offline = await chips(page);
  assert.deepEqual(offline.map((c) => c.pending), [true, true]);
  for (const c of offline) assert.match(c.title, /not sent yet/);

  // The proxy comes back on its port; the page reconnects and sends the
  // captures on its own, before any message.
  const second = await startProxy(t, { target: app, id: 'web', port: first.port, env });
  assert.equal(second.port, first.port);
  await page.waitForFunction(() => window.__korvane_core.isConnected(), null, { timeout: 90000 });
  await waitFor(async () => (await chips(page)).every((c) => !c.pending), 30000);
  const log = await (async () => {
    let entries;
    await waitFor(async () => {
      entries = await second.log();
      return entries.some((e) => e.type === 'sketch_capture') && entries.some((e) => e.type === 'element_capture');
    }, 30000);
    return entries;
  })();
  const [element] = log.filter((e) => e.type === 'element_capture').map((e) => e.element_capture);
  const [sketch] = log.filter((e) => e.type === 'sketch_capture').map((e) => e.sketch_capture);
  assert.deepEqual([element.id, sketch.id], offline.map((c) => c.id));
  assert.equal(element.selector, '#save');
  assert.equal(sketch.element_count, 1);
  assert.match(basename(sketch.file_path), /^web-sketch-\d+\.png$/);
  assert.ok(existsSync(sketch.file_path));
  assert.equal(sketch.image_data, undefined);
  assert.equal(log.some((e) => e.type === 'panel_message'), false);

  // The message names exactly the ids the proxy has.
  await page.click('#__korvane-message');
  await page.keyboard.type('Make it green');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  let message;
  await waitFor(async () => {
    message = (await second.log()).find((e) => e.type === 'panel_message')?.panel_message;
    return message;
  }, 30000);
  assert.ok(message.message.includes(`- Element \`${element.id}\``), message.message);
  assert.ok(message.message.includes(`- Sketch \`${sketch.id}\``), message.message);
});
