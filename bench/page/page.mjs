// What the instrumentation costs a large page in Chromium: the same page
// served directly, through zelk's proxy (the proxy harness, which injects the
// bundle) and through browser-sync in proxy mode (which injects its own
// client), measured side by side in one run.
//
// The page holds a 10,000-row table. Per run and way, a fresh tab loads it
// (load time: the navigation entry's loadEventEnd; script time: CDP
// Performance.getMetrics ScriptDuration once the load has settled), then the
// page appends ten batches of 100 rows, each batch followed by a zero timeout,
// and reports how long it took until the frame after the last batch had been
// drawn (the mutation settle time). Medians over BENCH_RUNS runs (default 7;
// the first, warming, run is not counted). BENCH_BASELINE_HARNESS names
// another build's proxy harness to measure beside (as "baseline").
//
// usage: node page.mjs HARNESS   (prints one JSON object)
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const HARNESS = process.argv[2];
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const ROOT = resolve(import.meta.dirname, '../..');
const require = createRequire(join(ROOT, 'package.json'));
const { chromium } = require('playwright-core');
const H2C_PATH = '/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js';
const H2C_FILE = join(ROOT, 'node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');

const ROWS = 10000;
const BATCHES = 10;
const BATCH_ROWS = 100;

function pageHtml() {
  const rows = [];
  for (let i = 0; i < ROWS; i++) {
    rows.push(`<tr class="row"><td>${i}</td><td>Item number ${i}</td><td><a href="/item/${i}">open</a></td>` +
      `<td><span class="state">ready</span></td></tr>`);
  }
  // The batches run when the bench asks (once the instrumentation has
  // connected), so the load and the mutations are measured apart.
  const script = `
window.__benchMutate = () => new Promise((done) => {
  const body = document.getElementById('rows');
  let n = ${ROWS};
  let batch = 0;
  const start = performance.now();
  const step = () => {
    for (let i = 0; i < ${BATCH_ROWS}; i++, n++) {
      const tr = document.createElement('tr');
      tr.className = 'row';
      tr.innerHTML = '<td>' + n + '</td><td>Added item ' + n + '</td><td><a href="/item/' + n + '">open</a></td>' +
        '<td><span class="state">new</span></td>';
      body.appendChild(tr);
    }
    if (++batch < ${BATCHES}) setTimeout(step, 0);
    else requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
  };
  setTimeout(step, 0);
});`;
  return '<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>Large table</title>\n' +
    '<style>td { padding: 2px 6px; border-bottom: 1px solid #ddd; } .state { color: #666; }</style>\n' +
    '</head><body><h1>Large table</h1>\n<table><tbody id="rows">\n' + rows.join('\n') +
    `\n</tbody></table>\n<script>${script}</script>\n</body></html>\n`;
}

async function listen(server) {
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  return server.address().port;
}

async function startOrigin() {
  const html = pageHtml();
  const library = readFileSync(H2C_FILE);
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return res.end(html);
    }
    if (req.url === H2C_PATH) {
      res.writeHead(200, { 'Content-Type': 'application/javascript', 'Access-Control-Allow-Origin': '*' });
      return res.end(library);
    }
    res.writeHead(404);
    res.end();
  });
  const port = await listen(server);
  return { server, url: `http://127.0.0.1:${port}` };
}

// The proxy harness in front of the origin; the screenshot library comes
// from the origin, as from a local mirror.
async function startZelk(origin, harness = HARNESS) {
  const child = spawn(harness, ['--target', origin], {
    env: { ...process.env, ZELK_HTML2CANVAS_HOST: origin }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const first = await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).once('line', res);
    child.once('exit', () => rej(new Error(`the proxy harness exited: ${stderr}`)));
  });
  const m = /^listening .*:(\d+)$/.exec(first);
  if (!m) throw new Error(`unexpected line from the proxy harness: ${first}`);
  return { child, url: `http://localhost:${m[1]}` };
}

async function startBrowserSync(origin) {
  const bs = require('browser-sync').create('bench');
  const port = await new Promise((res) => {
    const s = http.createServer().listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => res(p));
    });
  });
  await new Promise((res, rej) => bs.init({
    proxy: origin, port, open: false, notify: false, ui: false, online: false, logLevel: 'silent', host: '127.0.0.1',
  }, (err) => (err ? rej(err) : res())));
  return { bs, url: `http://127.0.0.1:${port}` };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// One load and one mutation run of the page at url in a fresh tab.
async function measure(context, way, url) {
  const page = await context.newPage();
  try {
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const scriptSeconds = async () =>
      (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;
    const before = await scriptSeconds();
    await page.goto(url, { waitUntil: 'load', timeout: 300000 });
    if (way === 'zelk' || way === 'baseline') {
      await page.waitForFunction(() => window.__korvane_core?.isConnected(), null, { timeout: 300000 });
    }
    // Two frames after the load: the work that the load set off is done.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    const loadMs = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
    const scriptMs = (await scriptSeconds() - before) * 1000;
    page.setDefaultTimeout(300000);
    const mutationMs = await page.evaluate(() => window.__benchMutate());
    return { loadMs, scriptMs, mutationMs };
  } finally {
    await page.close();
  }
}

async function main() {
  const dir = mkdtempSync('/tmp/zp-');
  const cleanups = [() => rmSync(dir, { recursive: true, force: true })];
  try {
    const origin = await startOrigin();
    cleanups.push(() => origin.server.close());
    const zelk = await startZelk(origin.url);
    cleanups.push(() => zelk.child.kill('SIGTERM'));
    const bsync = await startBrowserSync(origin.url);
    cleanups.push(() => bsync.bs.exit());
    const ways = { direct: origin.url + '/', zelk: zelk.url + '/', 'browser-sync': bsync.url + '/' };
    // Another build's harness measured in the same run, for before and after
    // figures under the same load.
    if (process.env.BENCH_BASELINE_HARNESS) {
      const baseline = await startZelk(origin.url, process.env.BENCH_BASELINE_HARNESS);
      cleanups.push(() => baseline.child.kill('SIGTERM'));
      ways.baseline = baseline.url + '/';
    }

    const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env: { ...process.env, XDG_CONFIG_HOME: join(dir, 'xdg') },
    });
    cleanups.push(() => context.close());

    const results = Object.fromEntries(Object.keys(ways).map((w) => [w, []]));
    for (let run = 0; run <= RUNS; run++) {
      for (const [way, url] of Object.entries(ways)) {
        const r = await measure(context, way, url);
        if (run > 0) results[way].push(r);  // run 0 warms caches and compilers
      }
    }
    const out = {};
    for (const [way, list] of Object.entries(results)) {
      out[way] = {
        loadMs: median(list.map((r) => r.loadMs)),
        scriptMs: median(list.map((r) => r.scriptMs)),
        mutationMs: median(list.map((r) => r.mutationMs)),
      };
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  } finally {
    for (const c of cleanups.reverse()) {
      try {
        await c();
      } catch {
        // best effort: the process ends next
      }
    }
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(err);
  process.exit(1);
});
