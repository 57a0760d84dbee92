// JSON nested far deeper than anything legitimate (a few hundred thousand
// levels, well under every size cap) reaching the real executable from each
// side it reads JSON from: page frames through a proxy the daemon hosts,
// wire data parts, the state file and MCP requests. Each is refused with its
// reader's usual answer, and the process keeps serving.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';
import { ZELK, daemonConnection, sock, startDaemon, tempDir, waitFor } from './helpers.mjs';

const DEPTH = 300000;
const deep = '['.repeat(DEPTH) + ']'.repeat(DEPTH);
const json = (reply) => JSON.parse(reply.data);

async function startOrigin(t) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(`origin saw ${req.url}`);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

test('the daemon drops deeply nested page frames and data parts and keeps serving', async (t) => {
  const origin = await startOrigin(t);
  const dir = tempDir(t);
  const d = await startDaemon(t, sock(dir));
  const conn = await daemonConnection(sock(dir));
  t.after(() => conn.close());
  const port = Number(json(await conn.send(`PROXY START web ${origin} 0`, { path: dir })).listen_addr.split(':').pop());

  const ws = new WebSocket(`ws://localhost:${port}/__korvane_metrics`, { origin: `http://localhost:${port}` });
  t.after(() => ws.terminate());
  await new Promise((res, rej) => { ws.once('open', res); ws.once('error', rej); });
  const send = (text) => new Promise((res, rej) => ws.send(text, (err) => (err ? rej(err) : res())));
  for (const type of ['error', 'performance', 'custom_log', 'screenshot', 'execution', 'interactions', 'mutations',
    'panel_message', 'sketch', 'screenshot_capture', 'element_capture', 'sketch_capture', 'voice_start', 'voice_stop']) {
    const head = `{"type":"${type}","url":"http://localhost/p","session_id":"s",`;
    await send(`${head}"data":{"message":"deep","events":[{"x":${deep}}],"payload":${deep}}}`);
    await send(`${head}"data":${deep}}`);
  }
  await send(JSON.stringify({ type: 'custom_log', url: 'http://localhost/p', session_id: 's', data: { level: 'info', message: 'still here' } }));

  const customs = async () => json(await conn.send('PROXYLOG QUERY web', { types: ['custom'] })).entries;
  await waitFor(async () => (await customs()).length > 0, 30000);
  assert.deepEqual((await customs()).map((e) => e.data.message), ['still here']);
  assert.equal(json(await conn.send('PROXYLOG QUERY web', { types: ['error', 'performance', 'screenshot', 'execution',
    'interaction', 'mutation', 'panel_message', 'sketch', 'screenshot_capture', 'element_capture', 'sketch_capture'] })).count, 0);

  // A data part as deep is refused like one that does not parse.
  const refused = await conn.send('PROXYLOG QUERY web', deep);
  assert.equal(refused.type, 'ERR');
  assert.equal(refused.text, 'invalid_args invalid filter JSON: nested deeper than 128 levels');

  assert.equal((await conn.send('PING')).type, 'PONG');
  assert.equal(await (await fetch(`http://localhost:${port}/after`)).text(), 'origin saw /after');
  assert.equal(d.child.exitCode, null, d.log());
  assert.doesNotMatch(d.log(), /panic|fatal|Segmentation/i);
});

test('a deeply nested state file is refused and left as it was', async (t) => {
  const dir = tempDir(t);
  const stateDir = join(dir, 'state', 'korvane-mcp');
  mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  const file = join(stateDir, 'state.json');
  const text = `{"version":1,"proxies":[{"id":"web","target_url":"http://127.0.0.1:9","port":1,"x":${deep}}]}`;
  writeFileSync(file, text, { mode: 0o600 });
  const env = { ...process.env, XDG_STATE_HOME: join(dir, 'state') };
  const d = await startDaemon(t, sock(dir), { env, flags: ['--persist'] });
  const conn = await daemonConnection(sock(dir));
  t.after(() => conn.close());
  await waitFor(() => /state file not used/.test(d.log()), 30000);
  assert.match(d.log(), /failed to parse state file: nested deeper than 128 levels/);
  assert.equal(json(await conn.send('PROXY LIST', { global: true })).count, 0);
  assert.equal((await conn.send('SHUTDOWN')).type, 'OK');
  assert.equal((await d.exited).code, 0, d.log());
  assert.equal(readFileSync(file, 'utf8'), text);
});

test('zelk serve answers a deeply nested request with a parse error and keeps answering', async (t) => {
  const dir = tempDir(t);
  const child = spawn(ZELK, ['serve', '--socket', sock(dir)], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  child.stderr.resume();
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await lines.next()).value);

  child.stdin.write(`{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":${deep}}}\n`);
  assert.deepEqual(await next(), { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error: nested deeper than 128 levels' } });
  child.stdin.write('{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
  assert.deepEqual(await next(), { jsonrpc: '2.0', id: 2, result: {} });
  child.stdin.end();
});
