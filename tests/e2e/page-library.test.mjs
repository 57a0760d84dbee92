// The screenshot library and the page: the bundle loads html2canvas-pro
// without holding the page up. Through the proxy harness, Chromium loads a
// page whose library host never answers (the page is parsed and shown all
// the same, and sketch mode opens without a snapshot), and one whose library
// arrives only after a screenshot was asked for (the screenshot waits for it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, startProxy } from './helpers.mjs';

const H2C_PATH = '/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js';
const H2C_FILE = resolve(import.meta.dirname, '../../node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');
const PAGE = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Library</title></head>' +
  '<body><h1 id="title">Loaded</h1><p>Some text to draw.</p></body></html>';

async function listen(t, server) {
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => {
    server.closeAllConnections?.();
    server.close(res);
  }));
  return `http://127.0.0.1:${server.address().port}`;
}

async function startApp(t) {
  return listen(t, http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  }));
}

// Accepts connections and never answers them.
async function startSilentHost(t) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => {
    for (const s of sockets) s.destroy();
    server.close(res);
  }));
  return { url: `http://127.0.0.1:${server.address().port}`, asked: () => sockets.size > 0 };
}

// Holds every request for the library until release() is called.
async function startLateHost(t) {
  const held = [];
  let released = false;
  const library = readFileSync(H2C_FILE);
  const answer = (res) => {
    res.writeHead(200, { 'Content-Type': 'application/javascript', 'Access-Control-Allow-Origin': '*' });
    res.end(library);
  };
  const url = await listen(t, http.createServer((req, res) => {
    if (req.url !== H2C_PATH) {
      res.writeHead(404);
      return res.end();
    }
    if (released) return answer(res);
    held.push(res);
  }));
  return { url, held, release: () => { released = true; held.splice(0).forEach(answer); } };
}

async function openThroughProxy(t, host) {
  const images = mkdtempSync('/tmp/ze-img-');
  t.after(() => rmSync(images, { recursive: true, force: true }));
  const app = await startApp(t);
  const proxy = await startProxy(t, { target: app, env: { ZELK_HTML2CANVAS_HOST: host, TMPDIR: images } });
  const context = await launchBrowser(t);
  const page = await context.newPage();
  return { proxy, page };
}

test('a library host that never answers holds up neither the page nor sketch mode', { timeout: 120000 }, async (t) => {
  const host = await startSilentHost(t);
  const { proxy, page } = await openThroughProxy(t, host.url);
  // With a blocking script the parser would wait for the host for good.
  await page.goto(`${proxy.url}/`, { waitUntil: 'domcontentloaded', timeout: 60000 });
  assert.ok(host.asked(), 'the page did not ask the host for the library');
  assert.equal(await page.textContent('#title'), 'Loaded');
  await page.waitForFunction(() => window.__korvane_core?.isConnected(), null, { timeout: 30000 });
  assert.equal(await page.evaluate(() => typeof window.html2canvas), 'undefined');
  // Sketch mode waits a while for the library, then opens without a snapshot.
  assert.equal(await page.evaluate(() => window.__korvane_sketch.init()), true);
  assert.equal(await page.evaluate(() => window.__korvane_sketch.state.backgroundImage), null);
  assert.ok(await page.$('#__korvane-sketch-canvas'));
});

test('a screenshot asked for before the library arrived waits for it', { timeout: 120000 }, async (t) => {
  const host = await startLateHost(t);
  const { proxy, page } = await openThroughProxy(t, host.url);
  await page.goto(`${proxy.url}/`, { waitUntil: 'domcontentloaded', timeout: 60000 });
  await page.waitForFunction(() => window.__korvane_core?.isConnected(), null, { timeout: 30000 });
  assert.equal(await page.evaluate(() => typeof window.html2canvas), 'undefined');
  await page.evaluate(() => {
    window.shot = window.__korvane.screenshot('late').then((r) => r, (e) => ({ error: e.message }));
  });
  host.release();
  const shot = await page.evaluate(() => window.shot);
  assert.equal(shot.error, undefined, shot.error);
  assert.equal(shot.name, 'late');
  assert.ok(shot.width > 0 && shot.height > 0, JSON.stringify(shot));
});
