// The reverse proxy end to end: the proxy harness in front of a small target
// server, reached the way a browser reaches it (http://localhost:<port>).
// Forwarding, the rewrites that keep the browser on the proxy, injection of
// the page bundle, the traffic log, failures of the target and of clients,
// WebSocket relay, port fallback and streaming of large downloads.
import { describe, test, before, beforeEach, afterEach, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { networkInterfaces } from 'node:os';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { daemonConnection, freePort, sock, startDaemon, startProxy, tempDir, waitFor } from './helpers.mjs';
import { startTarget, encodedPage, linksPage, jsonBody, patternBody } from './fixtures/target-server.mjs';

// Where the injected bundle loads html2canvas-pro from; nothing listens there,
// it only marks the bundle in the pages.
const H2C = 'http://127.0.0.1:9';
const H2C_SCRIPT = `${H2C}/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js`;
const proxyEnv = { ZELK_HTML2CANVAS_HOST: H2C };

// One HTTP exchange on a fresh connection, without following redirects or
// decoding bodies. Never rejects: a failed or cut-off exchange has `error`
// set (and `complete` false), with whatever had arrived.
function request(url, { method = 'GET', headers = {}, body, chunks } = {}) {
  return new Promise((resolve) => {
    const out = { status: 0, headers: {}, body: Buffer.alloc(0), complete: false };
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      out.status = res.statusCode;
      out.headers = res.headers;
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('error', (err) => (out.error = err));
      res.on('close', () => {
        out.body = Buffer.concat(parts);
        out.complete = res.complete;
        resolve(out);
      });
    });
    req.on('error', (err) => resolve({ ...out, error: err }));
    if (chunks) {
      for (const c of chunks.slice(0, -1)) req.write(c);
      req.end(chunks.at(-1));
    } else {
      req.end(body);
    }
  });
}

async function get(url, opts) {
  const r = await request(url, opts);
  if (r.error) throw new Error(`${opts?.method ?? 'GET'} ${url}: ${r.error.message}`, { cause: r.error });
  return { ...r, text: r.body.toString('latin1') };
}

const httpEntries = async (proxy, url) =>
  (await proxy.log()).filter((e) => e.type === 'http' && e.http.url === url).map((e) => e.http);

// Splits an injected page into what came before the bundle, the bundle, and
// what came after; asserts the surroundings and that the bundle is ours.
function assertInjected(body, head, tail) {
  assert.ok(body.startsWith(head), `page does not start as sent:\n${body.slice(0, 300)}`);
  assert.ok(body.endsWith(tail), `page does not end as expected:\n${body.slice(-300)}`);
  const bundle = body.slice(head.length, body.length - tail.length);
  assert.match(bundle, /^<script[\s>]/);
  assert.ok(bundle.includes(H2C_SCRIPT), 'bundle does not load html2canvas-pro from the configured host');
  assert.match(bundle, /<\/script>\s*$/);
}

// Reads a raw HTTP exchange until the status line has arrived or the
// connection ends.
function rawExchange(port, bytes) {
  return new Promise((resolve) => {
    const s = net.connect(port, 'localhost');
    let got = '';
    const done = () => { s.destroy(); resolve(got); };
    s.on('data', (d) => { got += d; if (got.includes('\r\n')) done(); });
    s.on('error', done);
    s.on('close', done);
    s.setTimeout(10000, done);
    s.write(bytes);
  });
}

// The sockets a process holds open.
const socketsOf = (pid) => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
  try { return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:'); } catch { return false; }
}).length;

// A WebSocket through the proxy to the target's echo, open.
async function openRelay(port) {
  const ws = new WebSocket(`ws://localhost:${port}/ws-echo`);
  ws.on('error', () => {});
  await new Promise((res, rej) => { ws.once('open', res); ws.once('close', () => rej(new Error('closed before opening'))); });
  ws.closed = new Promise((res) => ws.once('close', (code, reason) => res({ code, reason: String(reason), at: Date.now() })));
  return ws;
}

// ws waits 30 s for the other side to end the connection after a close:
// an end seen well before that came from the proxy, not from that timer.
const PROMPT_MS = 5000;

const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

describe('proxy in front of a web application', () => {
  let target, proxy, self, mine;
  const cleanups = [];
  const startShared = async () => {
    proxy = await startProxy({ after: (fn) => cleanups.push(fn) }, { target: target.url, id: 'web', maxLog: 500, responseTimeoutMs: 3000, env: proxyEnv });
    mine = `localhost:${proxy.port}`;
  };
  before(async () => {
    target = await startTarget();
    self = target.url.replace('http://', '');
    await startShared();
  });
  // A test that brings the proxy down fails with its last words; the next
  // tests get a fresh proxy rather than failing for the same reason.
  beforeEach(async () => {
    if (!proxy.alive()) await startShared();
  });
  afterEach(() => {
    if (!proxy.alive()) assert.fail(`the proxy harness died: ${proxy.stderr().slice(-600)}`);
  });
  after(async () => {
    const status = await proxy.stop();
    for (const fn of cleanups) await fn();
    await target.close();
    assert.deepEqual(status, { code: 0, signal: null }, `harness did not end cleanly: ${proxy.stderr()}`);
  });

  test('forwards method, path, query and headers, with X-Forwarded headers, and logs the exchange', async () => {
    const url = '/headers?a=1&b=two%20words';
    const r = await get(proxy.url + url, {
      headers: {
        'x-multi': ['one', 'two'],
        'X-Forwarded-For': '203.0.113.7',
        Connection: 'keep-alive, X-Drop-Me',
        'X-Drop-Me': '1',
      },
    });
    assert.equal(r.status, 200);
    const seen = JSON.parse(r.text);
    assert.equal(seen.method, 'GET');
    assert.equal(seen.url, url);
    assert.equal(seen.headers.host, self);
    assert.match(seen.headers['x-forwarded-for'], /^203\.0\.113\.7, (127\.0\.0\.1|::1)$/);
    assert.equal(seen.headers['x-forwarded-host'], mine);
    assert.equal(seen.headers['x-forwarded-proto'], 'http');
    assert.equal(seen.headers['x-multi'], 'one, two');
    assert.equal(seen.headers['x-drop-me'], undefined, 'a header named in Connection is hop-by-hop');
    assert.equal(r.headers['x-kept'], 'yes');
    assert.equal(r.headers['x-hop'], undefined, 'a response header named in Connection is hop-by-hop');

    const alone = JSON.parse((await get(`${proxy.url}/headers?alone`)).text);
    assert.match(alone.headers['x-forwarded-for'], /^(127\.0\.0\.1|::1)$/);

    const [entry, ...more] = await httpEntries(proxy, url);
    assert.equal(more.length, 0);
    assert.match(entry.id, /^req-\d+$/);
    assert.ok(Math.abs(Date.parse(entry.timestamp) - Date.now()) < 60000, entry.timestamp);
    assert.equal(entry.method, 'GET');
    assert.equal(entry.status_code, 200);
    assert.equal(entry.request_headers['X-Multi'], 'one, two');
    assert.equal(entry.request_headers['X-Forwarded-For'], '203.0.113.7');
    assert.equal(entry.response_headers['Content-Type'], 'application/json');
    assert.equal(entry.response_body, r.text);
    assert.equal(entry.request_body, undefined);
    assert.ok(entry.duration > 0);
  });

  test('rewrites redirects to the target itself onto the proxy and leaves others alone', async () => {
    const cases = [
      { to: 'self', location: `http://${mine}/landing?a=1#f` },
      { to: 'self-https', location: `http://${mine}/landing` },
      { to: 'other', location: 'http://other.example:9999/landing' },
      { to: 'relative', location: '/landing?a=1' },
    ];
    for (const c of cases) {
      const r = await get(`${proxy.url}/redirect?to=${c.to}`);
      assert.equal(r.status, 302, c.to);
      assert.equal(r.headers.location, c.location, c.to);
    }
  });

  test('drops cookie domains that name the target and keeps the rest', async () => {
    const r = await get(`${proxy.url}/cookies`);
    assert.deepEqual(r.headers['set-cookie'], [
      'a=1; Path=/',
      'b=2; HttpOnly',
      'c=3; Path=/; Domain=example.org',
      'd=4; Path=/',
    ]);
  });

  test('decodes gzip and deflate pages and injects the bundle before </head>; leaves other encodings', async () => {
    const page = encodedPage(target.url);
    const at = page.indexOf('</head>');
    const head = page.slice(0, at);
    const tail = page.slice(at).replace(`http://${self}/`, `http://${mine}/`);
    for (const enc of ['gzip', 'deflate', 'identity']) {
      const r = await get(`${proxy.url}/encoded.html?enc=${enc}`, { headers: { 'Accept-Encoding': 'gzip, deflate, br' } });
      assert.equal(r.status, 200, enc);
      assert.equal(r.headers['content-encoding'], undefined, enc);
      assert.equal(Number(r.headers['content-length']), r.body.length, enc);
      assertInjected(r.body.toString('utf8'), head, tail);
    }
    // An encoding the proxy cannot read passes through byte for byte.
    const direct = await get(`${target.url}/encoded.html?enc=br`);
    const r = await get(`${proxy.url}/encoded.html?enc=br`);
    assert.equal(r.headers['content-encoding'], 'br');
    assert.deepEqual(r.body, direct.body);
    // Its bytes are not text; the log must still be readable.
    const [entry] = await httpEntries(proxy, '/encoded.html?enc=br');
    assert.equal(entry.status_code, 200);
  });

  test('rewrites links to the target in HTML, also JSON-escaped in scripts, but not in JSON', async () => {
    const r = await get(`${proxy.url}/links.html`);
    const page = r.body.toString('utf8');
    assert.ok(!page.includes(self), `a link to the target survived:\n${page}`);
    for (const part of [
      `href="http://${mine}/a"`,
      `href="http://${mine}/b?x=1#top"`,
      'href="http://other.example:9999/c"',
      `"api":"http:\\/\\/${mine}\\/api"`,
      `"secure":"http:\\/\\/${mine}\\/s"`,
    ]) assert.ok(page.includes(part), `missing ${part} in\n${page}`);
    // Apart from the links and the bundle the page is as sent.
    const esc = (u) => u.replaceAll('/', '\\/');
    const sent = linksPage(target.url);
    const at = sent.indexOf('</head>');
    let tail = sent.slice(at);
    for (const from of [`https://${self}`, `http://${self}`]) tail = tail.replaceAll(from, `http://${mine}`);
    for (const from of [`https://${self}`, `http://${self}`]) tail = tail.replaceAll(esc(from), esc(`http://${mine}`));
    assertInjected(page, sent.slice(0, at), tail);

    const json = await get(`${proxy.url}/data.json`);
    assert.equal(json.text, jsonBody(target.url));
  });

  test('forwards request bodies whole and logs only those of declared length under 10240 bytes', async () => {
    const cases = [
      { size: 5, logged: true },
      { size: 10239, logged: true },
      { size: 10240, logged: false },
      { size: 20000, logged: false },
      { size: 100, chunked: true, logged: false },
    ];
    for (const c of cases) {
      const name = `${c.size}${c.chunked ? ' chunked' : ''}`;
      const url = `/echo?case=${c.size}${c.chunked ? 'c' : ''}`;
      const body = patternBody(c.size);
      const r = await get(proxy.url + url, c.chunked
        ? { method: 'POST', chunks: [body.slice(0, 40), body.slice(40)] }
        : { method: 'POST', body });
      assert.equal(r.text, body, name);
      // The proxy logs an exchange before its answer's last byte: the entry
      // is there as soon as the answer is, with no waiting.
      const [entry] = await httpEntries(proxy, url);
      assert.ok(entry, `${name}: no log entry once the answer had arrived`);
      assert.equal(entry.method, 'POST', name);
      assert.equal(entry.request_body, c.logged ? body : undefined, name);
    }
  });

  test('logs long response bodies cut at 10240 bytes', async () => {
    const body = patternBody(50000);
    const r = await get(`${proxy.url}/big`);
    assert.equal(r.text, body);
    const [entry] = await httpEntries(proxy, '/big');
    assert.equal(entry.response_body, `${body.slice(0, 10240)}... [truncated]`);
  });

  test('a slow response does not hold up other requests', async () => {
    // The slow answer is held at the target until the quick one is back.
    const slow = get(`${proxy.url}/slow?gate=quick-first`);
    await waitFor(() => target.held('quick-first'));
    const fast = await get(`${proxy.url}/headers?during-slow`);
    assert.equal(fast.status, 200);
    await sleep(300);
    target.release('quick-first');
    assert.equal((await slow).text, 'slow done');
    const [entry] = await httpEntries(proxy, '/slow?gate=quick-first');
    assert.ok(entry.duration >= 0.3e9, `held 300 ms, logged ${entry.duration} ns`);
  });

  test('a target that drops the connection gives 502 or a cut connection, and the proxy keeps serving', async () => {
    // Before any response there is nothing sent yet, so the client must get a 502.
    const early = await get(`${proxy.url}/drop?at=headers`);
    assert.equal(early.status, 502);
    assert.match(early.text, new RegExp(`^Proxy Error: .+ \\(target: ${target.url}\\)\\n$`));
    const entries = await httpEntries(proxy, '/drop?at=headers');
    assert.deepEqual(entries.map((e) => e.status_code), [502, 502]);

    // Mid-body, headers may already be out: a 502 or a cut connection, never
    // a response that looks complete.
    for (const q of ['at=body', 'at=body&chunked=1', 'at=body&type=html']) {
      const r = await request(`${proxy.url}/drop?${q}`);
      assert.ok(r.status === 502 || (r.error && !r.complete),
        `${q}: status ${r.status}, complete ${r.complete}, ${r.body.length} bytes`);
    }
    assert.equal((await get(`${proxy.url}/headers?after-drop`)).status, 200);
  });

  test('a target that never answers gets a 502 once the wait for its headers runs out', async () => {
    const started = Date.now();
    const r = await request(`${proxy.url}/hang`);
    assert.equal(r.status, 502);
    assert.equal(r.body.toString(), `Proxy Error: timeout awaiting response headers (target: ${target.url})\n`);
    assert.ok(Date.now() - started >= 2900, 'answered before the wait was over');
    assert.equal((await get(`${proxy.url}/headers?after-hang`)).status, 200);
  });

  test('relays WebSockets both ways with their subprotocol and logs the upgrade once', async () => {
    const ws = new WebSocket(`ws://${mine}/ws-echo?room=1`, ['chat']);
    await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
    assert.equal(ws.protocol, 'chat');
    const big = Buffer.alloc(200000);
    for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 0xff;
    const replies = [];
    ws.on('message', (data, isBinary) => replies.push({ data: Buffer.from(data), isBinary }));
    ws.send('hello');
    ws.send(big);
    await waitFor(() => replies.length === 2);
    assert.deepEqual(replies[0], { data: Buffer.from('hello'), isBinary: false });
    assert.ok(replies[1].isBinary && replies[1].data.equals(big), 'binary message changed on the way');
    ws.close();
    await new Promise((res) => ws.once('close', res));

    const entries = await httpEntries(proxy, '/ws-echo?room=1');
    assert.deepEqual(entries.map((e) => [e.method, e.status_code]), [['GET', 101]]);
    assert.equal(target.hits.filter((h) => h.url === '/ws-echo?room=1').length, 1);
  });

  test('a relay ends promptly on either side however the other ends it, and leaves no socket behind', async () => {
    const cases = [
      { name: 'the browser closes', end: (ws) => ws.close(4001, 'browser closes'), client: 4001, target: 4001 },
      { name: 'the target closes', end: (ws) => ws.send('close:4002'), client: 4002, target: 4002 },
      { name: 'the target drops the connection', end: (ws) => ws.send('drop'), client: 1006, target: 1006 },
    ];
    for (const c of cases) {
      const before = socketsOf(proxy.pid);
      const closes = target.wsCloses.length;
      const ws = await openRelay(proxy.port);
      const started = Date.now();
      c.end(ws);
      const closed = await ws.closed;
      assert.equal(closed.code, c.client, `${c.name}: the browser's close code`);
      assert.ok(closed.at - started < PROMPT_MS, `${c.name}: the browser saw the end after ${closed.at - started} ms`);
      await waitFor(() => target.wsCloses.length > closes);
      assert.equal(target.wsCloses[closes].code, c.target, `${c.name}: the target's close code`);
      await waitFor(async () => (await target.connections()) === 0 && socketsOf(proxy.pid) <= before)
        .catch(() => assert.fail(`${c.name}: the relay's sockets are still open`));
    }
  });

  test('answers malformed and oversized requests with 4xx and keeps serving', async () => {
    const cases = [
      { name: 'not HTTP', bytes: 'HELLO THERE\r\n\r\n' },
      { name: 'header without colon', bytes: 'GET /bad-header HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n' },
      { name: 'bad content length', bytes: 'POST /bad-length HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n' },
      { name: '100 KB header', bytes: `GET /huge-header HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(100 * 1024)}\r\n\r\n` },
    ];
    for (const c of cases) {
      const reply = await rawExchange(proxy.port, c.bytes);
      assert.match(reply, /^HTTP\/1\.[01] 4\d\d /, `${c.name}: ${JSON.stringify(reply.slice(0, 80))}`);
    }
    for (const path of ['/bad-header', '/bad-length', '/huge-header']) {
      assert.ok(!target.hits.some((h) => h.url === path), `${path} reached the target`);
    }
    assert.equal((await get(`${proxy.url}/headers?after-malformed`)).status, 200);
  });

  test('clear empties the log; stats count requests', async () => {
    assert.deepEqual(await proxy.command('clear'), { ok: true });
    assert.deepEqual(await proxy.log(), []);
    const before = await proxy.stats();
    await get(`${proxy.url}/headers?one`);
    await get(`${proxy.url}/headers?two`);
    const stats = await proxy.stats();
    assert.equal(stats.id, 'web');
    assert.equal(stats.target_url, target.url);
    assert.equal(stats.listen_addr, proxy.addr);
    assert.equal(stats.running, true);
    assert.equal(stats.total_requests, before.total_requests + 2);
    assert.deepEqual(stats.logger_stats, { total_entries: 2, available_entries: 2, max_size: 500, dropped: 0 });
  });
});

// A proxy stopped in the daemon takes its relays with it: both ends see
// the connection end at once (the relay passes bytes, not frames, so it has
// no close frame of its own to send), and nothing of it stays open.
test('stopping the proxy ends an open relay on both sides at once', async (t) => {
  const target = await startTarget();
  t.after(() => target.close());
  const dir = tempDir(t);
  const socket = sock(dir);
  await startDaemon(t, socket);
  const conn = await daemonConnection(socket);
  t.after(() => conn.close());
  const started = JSON.parse((await conn.send(`PROXY START web ${target.url} 0`, { path: dir })).data);
  const ws = await openRelay(Number(started.listen_addr.split(':').pop()));
  const begun = Date.now();
  assert.equal((await conn.send('PROXY STOP web')).type, 'OK');
  const closed = await ws.closed;
  assert.ok(closed.at - begun < PROMPT_MS, `the browser saw the end after ${closed.at - begun} ms`);
  await waitFor(() => target.wsCloses.length === 1, PROMPT_MS);
  await waitFor(async () => (await target.connections()) === 0);
});

test('joins the target base path and query with the request path and query', async (t) => {
  const target = await startTarget();
  t.after(target.close);
  const cases = [
    { base: '/app', request: '/x?q=1', seen: '/app/x?q=1' },
    { base: '/app/', request: '/x?q=1', seen: '/app/x?q=1' },
    { base: '/app/?k=v', request: '/x?q=1', seen: '/app/x?k=v&q=1' },
    { base: '/app?k=v', request: '/x', seen: '/app/x?k=v' },
  ];
  for (const c of cases) {
    const proxy = await startProxy(t, { target: target.url + c.base, env: proxyEnv });
    const r = await get(proxy.url + c.request);
    assert.equal(JSON.parse(r.text).url, c.seen, c.base);
    await proxy.stop();
  }
});

test('target down: 502 with the connect message, two log entries, and the proxy keeps serving', async (t) => {
  const url = `http://127.0.0.1:${await freePort()}`;
  const proxy = await startProxy(t, { target: url, env: proxyEnv });
  for (const path of ['/page?x=1', '/page?x=2']) {
    const r = await get(proxy.url + path);
    assert.equal(r.status, 502);
    assert.equal(r.text, `Proxy Error: Cannot connect to target server ${url}. Make sure the server is running.\n`);
    assert.match(r.headers['content-type'], /^text\/plain; charset=utf-8$/i);
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
  }
  const entries = await httpEntries(proxy, '/page?x=1');
  assert.equal(entries.length, 2);
  const ids = entries.map((e) => Number(e.id.replace('req-', ''))).sort((a, b) => a - b);
  assert.equal(ids[1], ids[0] + 1, `ids ${entries.map((e) => e.id)}`);
  assert.deepEqual(entries.map((e) => e.status_code), [502, 502]);
  assert.equal(entries.filter((e) => e.error).length, 1, 'one entry carries the error text');
  assert.ok(entries.some((e) => e.response_body?.startsWith('Proxy Error: Cannot connect')));
  assert.equal((await proxy.stats()).running, true);
});

test('a requested port is used when free; a busy one falls back to another that links follow', async (t) => {
  const target = await startTarget();
  t.after(target.close);

  const free = await freePort();
  const onFree = await startProxy(t, { target: target.url, port: free, env: proxyEnv });
  assert.equal(onFree.port, free);
  await onFree.stop();

  const holder = net.createServer();
  await new Promise((res) => holder.listen(0, '127.0.0.1', res));
  t.after(() => holder.close());
  const busy = holder.address().port;
  const proxy = await startProxy(t, { target: target.url, port: busy, env: proxyEnv });
  assert.notEqual(proxy.port, busy);
  assert.ok((await proxy.stats()).listen_addr.endsWith(`:${proxy.port}`));
  const page = (await get(`${proxy.url}/links.html`)).text;
  assert.ok(page.includes(`href="http://localhost:${proxy.port}/a"`), page);
  assert.equal((await get(`${proxy.url}/redirect?to=self`)).headers.location, `http://localhost:${proxy.port}/landing?a=1#f`);
});

test('listens on loopback only unless asked to listen on all interfaces', async (t) => {
  const external = Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;
  if (!external) return t.skip('no non-loopback IPv4 address');
  const target = await startTarget();
  t.after(target.close);
  for (const all of [false, true]) {
    const proxy = await startProxy(t, { target: target.url, env: { ...proxyEnv, ...(all ? { ZELK_PROXY_LISTEN_ALL: '1' } : {}) } });
    assert.equal(proxy.addr === `[::]:${proxy.port}`, all, proxy.addr);
    assert.equal((await get(`${proxy.url}/headers?loopback`)).status, 200);
    const r = await request(`http://${external}:${proxy.port}/headers?external`);
    if (all) assert.equal(r.status, 200);
    else assert.equal(r.error?.code, 'ECONNREFUSED', `reachable from ${external} without opting in`);
    await proxy.stop();
  }
});

test('a 200 MB download streams through without growing the proxy', { timeout: 120000 }, async (t) => {
  const target = await startTarget();
  t.after(target.close);
  const proxy = await startProxy(t, { target: target.url, env: proxyEnv });
  await get(`${proxy.url}/headers?warm-up`);
  const before = rss(proxy.pid);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rss(proxy.pid)); }, 20);
  t.after(() => clearInterval(sampler));

  const size = 200 * 1024 * 1024;
  const received = await new Promise((resolve, reject) => {
    http.get(`${proxy.url}/download?bytes=${size}`, { agent: false }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => resolve(n));
      res.on('error', reject);
    }).on('error', reject);
  });
  clearInterval(sampler);
  peak = Math.max(peak, rss(proxy.pid));
  assert.equal(received, size);
  const growth = peak - before;
  t.diagnostic(`RSS before ${(before / 1048576).toFixed(1)} MiB, peak growth ${(growth / 1048576).toFixed(1)} MiB`);
  assert.ok(growth < 16 * 1024 * 1024, `RSS grew by ${(growth / 1048576).toFixed(1)} MiB`);
});
