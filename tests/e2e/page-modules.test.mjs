// The page's core and toast modules in a real browser. A small HTTP server
// serves a fixture page carrying the two modules wrapped as the bundle wraps
// them, and its own WebSocket endpoint on the metrics path stands in for the
// proxy: it records what the page reports and sends it executions and toasts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { WebSocketServer } from 'ws';
import { launchBrowser, waitFor } from './helpers.mjs';

const JS = resolve(import.meta.dirname, '../../internal/proxy/scripts/js');
const moduleText = (name) => readFileSync(resolve(JS, `${name}.js`), 'utf8').trim();

const BUNDLE = `<script>\n(function() {\n  'use strict';\n\n  // Core module\n${moduleText('core')}\n\n` +
  `  // Toast notification module\n${moduleText('toast')}\n})();\n</script>`;

const PAGE = `<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Fixture</title>
<link rel="stylesheet" href="/style.css">
${BUNDLE}
</head>
<body>
<p>fixture</p>
<script>
window.throwLater = () => setTimeout(() => { throw new Error('boom'); });
window.rejectLater = () => { Promise.reject(new Error('nope')); };
</script>
</body>
</html>
`;
// Below the root, so a cookie without an explicit path would miss /probe.
const PAGE_PATH = '/app/page';
const BOOM_LINE = PAGE.split('\n').findIndex((l) => l.includes("throw new Error('boom')")) + 1;

// The page server and the stand-in metrics endpoint. Every HTTP request is
// kept with its cookie header; every metrics connection with its upgrade
// request and the messages it brought.
async function startPageServer(t) {
  const requests = [];
  const connections = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, cookie: req.headers.cookie ?? '' });
    if (req.url === PAGE_PATH) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(PAGE);
    }
    if (req.url === '/style.css') {
      res.writeHead(200, { 'Content-Type': 'text/css' });
      return res.end('p { color: #333; }\n');
    }
    res.writeHead(204);
    res.end();
  });
  const wss = new WebSocketServer({ noServer: true });
  // While `refuse` is set the endpoint is away: upgrades are cut off.
  const gate = { refuse: false, refused: 0 };
  server.on('upgrade', (req, socket, head) => {
    if (gate.refuse) {
      gate.refused++;
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = { ws, path: req.url, host: req.headers.host, messages: [] };
      connections.push(conn);
      ws.on('message', (data, isBinary) => {
        if (!isBinary) conn.messages.push(JSON.parse(String(data)));
      });
    });
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(async () => {
    for (const c of wss.clients) c.terminate();
    wss.close();
    server.closeAllConnections();
    await new Promise((res) => server.close(res));
  });
  const url = `http://127.0.0.1:${server.address().port}`;

  const latest = () => connections.at(-1);
  // The first message on a connection (the latest by default) that matches.
  const message = async (match, conn) => {
    let found;
    await waitFor(() => {
      const c = conn ?? latest();
      found = c?.messages.find(match);
      return found !== undefined;
    });
    return found;
  };
  const sendToPage = (msg) => latest().ws.send(JSON.stringify(msg));
  return { url, requests, connections, latest, message, sendToPage, gate };
}

test('core and toast modules in a browser', { timeout: 90000 }, async (t) => {
  const server = await startPageServer(t);
  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.goto(server.url + PAGE_PATH);

  let sid;

  await t.test('connects to the metrics path of its host and reports load performance', async () => {
    const perf = await server.message((m) => m.type === 'performance');
    const conn = server.latest();
    assert.equal(conn.path, '/__korvane_metrics');
    assert.equal(conn.host, new URL(server.url).host);
    assert.equal(perf.url, server.url + PAGE_PATH);
    assert.match(perf.session_id, /^sess-[0-9a-z]+-[0-9a-z]{1,9}$/);
    sid = perf.session_id;

    const d = perf.data;
    for (const key of ['navigation_start', 'dom_content_loaded', 'load_event_end', 'dom_interactive', 'dom_complete', 'timestamp']) {
      assert.equal(typeof d[key], 'number', `${key} in ${JSON.stringify(d)}`);
    }
    assert.ok(Math.abs(d.navigation_start - Date.now()) < 60000, `navigation_start is not epoch ms: ${d.navigation_start}`);
    assert.ok(d.load_event_end >= d.dom_content_loaded && d.dom_content_loaded > 0, JSON.stringify(d));
    const css = d.resources?.find((r) => r.name === `${server.url}/style.css`);
    assert.ok(css, `no style.css in resources: ${JSON.stringify(d.resources)}`);
    assert.equal(typeof css.duration, 'number');
    assert.ok(css.size > 0, `size ${css.size}`);
    assert.equal(await page.evaluate(() => window.__korvane_core.isConnected()), true);
  });

  await t.test('keeps one session id per tab in session storage and the cookie', async () => {
    assert.equal(await page.evaluate(() => sessionStorage.getItem('__korvane_session_id')), sid);
    assert.equal(await page.evaluate(() => window.__korvane_core.getSessionId()), sid);
    await page.evaluate(() => fetch('/probe'));
    const probe = server.requests.find((r) => r.url === '/probe');
    assert.ok(probe.cookie.split('; ').includes(`__korvane_sid=${sid}`), `cookie: ${probe.cookie}`);

    const before = server.connections.length;
    const requestsBefore = server.requests.length;
    await page.reload();
    const reloaded = server.requests.slice(requestsBefore).find((r) => r.url === PAGE_PATH);
    assert.ok(reloaded.cookie.split('; ').includes(`__korvane_sid=${sid}`), `cookie: ${reloaded.cookie}`);
    await waitFor(() => server.connections.length > before);
    const perf = await server.message((m) => m.type === 'performance');
    assert.equal(perf.session_id, sid);
  });

  await t.test('reports uncaught errors and unhandled rejections', async () => {
    await page.evaluate(() => { window.throwLater(); window.rejectLater(); });
    const thrown = await server.message((m) => m.type === 'error' && m.data.message.includes('boom'));
    assert.equal(thrown.session_id, sid);
    assert.equal(thrown.data.source, server.url + PAGE_PATH);
    assert.equal(thrown.data.lineno, BOOM_LINE);
    assert.ok(thrown.data.colno > 0);
    assert.equal(thrown.data.error, 'Error: boom');
    assert.match(thrown.data.stack, /boom[\s\S]*\bat\b/);
    assert.equal(typeof thrown.data.timestamp, 'number');

    const rejected = await server.message((m) => m.type === 'error' && m.data.message.includes('nope'));
    assert.deepEqual({ ...rejected.data, stack: undefined, timestamp: undefined }, {
      message: 'Unhandled Promise Rejection: Error: nope',
      source: '',
      lineno: 0,
      colno: 0,
      error: 'Error: nope',
      stack: undefined,
      timestamp: undefined,
    });
    assert.match(rejected.data.stack, /^Error: nope\n\s+at /);
  });

  await t.test('runs the code it is sent and reports the result as text', async () => {
    // A throwing handler must not keep the others from seeing the message.
    await page.evaluate(() => {
      window.seen = [];
      window.__korvane_core.onMessage(() => { throw new Error('handler fails'); });
      window.__korvane_core.onMessage((m) => window.seen.push(`${m.type}:${m.id}`));
    });
    const cases = [
      { code: '1+1', result: '2' },
      { code: 'Promise.resolve({ a: 1, list: [2, "x"] })', result: '{\n  "a": 1,\n  "list": [\n    2,\n    "x"\n  ]\n}' },
      { code: 'undefined', result: 'undefined' },
      { code: 'null', result: 'null' },
      { code: 'const o = { n: 1 }; o.self = o; o', result: '[object Object]' },
      { code: '(function twice(x) { return 2 * x; })', result: 'function twice(x) { return 2 * x; }' },
      { code: 'let n = 0; for (const c of "abc") n++; document.title + n', result: 'Fixture3' },
      { code: 'throw new Error("bad")', error: /^Error: bad\nError: bad\n\s+at / },
      { code: 'Promise.reject(new TypeError("late"))', error: /^TypeError: late\nTypeError: late\n\s+at / },
      { code: 'let = ;', error: /^SyntaxError: / },
    ];
    cases.forEach((c, i) => server.sendToPage({ type: 'execute', id: `exec-${i}`, code: c.code }));
    for (const [i, c] of cases.entries()) {
      const { data, session_id } = await server.message((m) => m.type === 'execution' && m.data.exec_id === `exec-${i}`);
      const where = `${c.code}: ${JSON.stringify(data)}`;
      assert.equal(session_id, sid, where);
      if (c.error) {
        assert.match(data.error, c.error, where);
        assert.equal(data.result, '', where);
      } else {
        assert.equal(data.result, c.result, where);
        assert.equal(data.error, '', where);
      }
      assert.ok(typeof data.duration === 'number' && data.duration >= 0, where);
      assert.equal(typeof data.timestamp, 'number', where);
    }
    assert.deepEqual(await page.evaluate(() => window.seen), cases.map((_, i) => `execute:exec-${i}`));
    assert.ok(consoleLines.some((l) => l.startsWith('[Korvane] Message handler error:')), consoleLines.join('\n'));
  });

  await t.test('shows toasts from the proxy and from page code', async () => {
    const cards = () => page.evaluate(() => {
      const container = document.getElementById('__korvane-toast-container');
      return [...(container?.children ?? [])].map((c) => ({
        text: c.innerText,
        border: getComputedStyle(c).borderLeftColor,
        width: getComputedStyle(c).borderLeftWidth,
      }));
    });
    const shown = async (want) => {
      let got;
      await waitFor(async () => {
        got = await cards();
        return got.length === want.length && got.every((c, i) => c.text.includes(want[i]));
      }, 5000).catch(() => assert.fail(`toasts ${JSON.stringify(got)}, want ${JSON.stringify(want)}`));
      return got;
    };

    server.sendToPage({ type: 'toast', payload: { type: 'success', title: 'Done', message: 'Build finished' } });
    const [done] = await shown(['Done']);
    assert.match(done.text, /Done\s+Build finished/);
    assert.equal(done.border, 'rgb(34, 197, 94)');
    assert.equal(done.width, '4px');

    // A fourth toast takes the oldest away; a message without a payload is
    // read from its own fields.
    server.sendToPage({ type: 'toast', payload: { type: 'error', title: 'Broken', message: 'two' } });
    server.sendToPage({ type: 'toast', payload: { type: 'warning', title: 'Careful', message: 'three' } });
    server.sendToPage({ type: 'toast', title: 'Plain', message: 'four' });
    const list = await shown(['Broken', 'Careful', 'Plain']);
    assert.deepEqual(list.map((c) => c.border), ['rgb(239, 68, 68)', 'rgb(245, 158, 11)', 'rgb(59, 130, 246)']);

    await page.evaluate(() => window.__korvane_toast.error('x'));
    const [, , latest] = await shown(['Careful', 'Plain', 'x']);
    assert.match(latest.text, /^Error\s+x$/);
    assert.equal(latest.border, 'rgb(239, 68, 68)');

    // Hovering keeps a toast past its time; leaving dismisses it a second later.
    await page.evaluate(() => {
      window.__korvane_toast.dismissAll();
      window.__korvane_toast.configure({ position: 'top-left' });
      window.__korvane_toast.show({ title: 'Hover', message: 'stays up', duration: 30000 });
    });
    // A timer set just after the toast's own, with the same delay, runs
    // after it: it records whether the toasts were still up when the short
    // one's time ran out.
    const hovered = await page.evaluate(() => {
      const id = window.__korvane_toast.show({ title: 'Short', message: 'stays', duration: 3000 });
      window.afterShortTime = undefined;
      setTimeout(() => {
        const container = document.getElementById('__korvane-toast-container');
        window.afterShortTime = [...container.children].map((c) => c.style.opacity);
      }, 3000);
      return id;
    });
    assert.equal(typeof hovered, 'number');
    await shown(['Hover', 'Short']);
    const rect = await page.evaluate(() => document.getElementById('__korvane-toast-container').getBoundingClientRect().toJSON());
    assert.deepEqual([rect.left, rect.top], [0, 0], 'top-left container is not at the top left');
    await page.hover('#__korvane-toast-container > div:nth-child(2)');
    await waitFor(() => page.evaluate(() => window.afterShortTime !== undefined));
    assert.deepEqual(await page.evaluate(() => window.afterShortTime), ['1', '1'], 'a hovered toast was dismissed');
    await shown(['Hover', 'Short']);
    await page.mouse.move(700, 500);
    await shown(['Hover']);
  });

  await t.test('reconnects after the proxy closes the socket', async () => {
    const before = server.connections.length;
    server.latest().ws.close();
    await waitFor(() => server.connections.length > before, 5000);
    const perf = await server.message((m) => m.type === 'performance');
    assert.equal(perf.session_id, sid);
    await waitFor(() => page.evaluate(() => window.__korvane_core.isConnected()));
    assert.ok(consoleLines.includes('[Korvane] Metrics connection closed'), consoleLines.join('\n'));
  });
});

// The proxy away for long (a daemon restart, a laptop asleep): the page
// keeps trying, the delay doubling from 1 s to at most 30 s, one timer at a
// time; it tries at once when the tab is shown again or the browser is back
// online, and a successful open starts the delays over. The page's clock is
// Playwright's, paused, so each delay is checked to the millisecond.
test('the page reconnects for as long as it is open', { timeout: 120000 }, async (t) => {
  const server = await startPageServer(t);
  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.__sockets = 0;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__sockets++;
      }
    };
  });
  await page.clock.install();
  await page.goto(server.url + PAGE_PATH);
  await waitFor(() => page.evaluate(() => window.__korvane_core.isConnected()));
  await page.clock.pauseAt(Date.now() + 60000);
  const sockets = () => page.evaluate(() => window.__sockets);
  // The page logs the close in the handler that sets the next timer.
  let closes = 0;
  let waited = 0;
  page.on('console', (m) => { if (m.text() === '[Korvane] Metrics connection closed') closes++; });
  const closed = async () => {
    waited++;
    await waitFor(() => closes >= waited, 30000);
  };
  // Runs the clock to just before the delay (no attempt) and to it (one).
  async function expectAttemptAfter(ms) {
    const before = await sockets();
    await page.clock.runFor(ms - 1);
    assert.equal(await sockets(), before, `attempt before ${ms} ms`);
    await page.clock.runFor(1);
    assert.equal(await sockets(), before + 1, `no attempt after ${ms} ms`);
    await closed();
  }

  server.gate.refuse = true;
  server.latest().ws.close();
  await closed();
  for (const ms of [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]) await expectAttemptAfter(ms);
  assert.equal(server.gate.refused, 8);

  // Back: the next attempt connects, and the delays start over.
  server.gate.refuse = false;
  await page.clock.runFor(30000);
  await waitFor(() => page.evaluate(() => window.__korvane_core.isConnected()), 30000);
  server.gate.refuse = true;
  server.latest().ws.close();
  await closed();
  await expectAttemptAfter(1000);

  // Shown again or back online: at once, and the pending timer is replaced,
  // not doubled.
  assert.equal(await page.evaluate(() => document.visibilityState), 'visible');
  let before = await sockets();
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.equal(await sockets(), before + 1);
  await closed();
  await expectAttemptAfter(4000);
  before = await sockets();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  assert.equal(await sockets(), before + 1);
  await closed();
  server.gate.refuse = false;
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await waitFor(() => page.evaluate(() => window.__korvane_core.isConnected()), 30000);
  // An open channel is left alone.
  before = await sockets();
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.clock.runFor(60000);
  assert.equal(await sockets(), before);
});
