// The loop that `zelk run` closes: a page behind a proxy of the daemon sends
// a panel message over its metrics channel, the daemon's proxy hands it to
// the wrapper's control socket (registered with OVERLAY SET), and it is
// typed into the wrapped program; the program's output makes the wrapper
// report activity, which reaches the page as `activity` frames. Real daemon,
// proxy, headless Chromium and `zelk run` on a pseudo-terminal made by
// script(1): once around `cat`, once around Claude Code talking to a fake
// Messages API on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { ZELK, callTool, daemonConnection, launchBrowser, serveMCP, waitFor } from './helpers.mjs';

async function listen(t, handler) {
  const server = http.createServer(handler);
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => { server.closeAllConnections(); return new Promise((res) => server.close(res)); });
  return `http://127.0.0.1:${server.address().port}`;
}

// The terminal's text without the wrapper's own drawing (each piece of it
// sits between a cursor save and restore, and a redraw can fall in the
// middle of a word) and without escape sequences.
function plain(screen) {
  return screen.replace(/\x1b7[\s\S]*?\x1b8/g, '')
    .replace(/\x1b(\[[0-9;?<>=]*[ -\/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[78()][0-9A-Za-z]?)/g, '');
}

// A daemon with a proxy in front of a one-page app, `zelk run <command>` in
// a terminal of its own registered with that daemon, and Chromium on the
// page through the proxy.
// prepare(dir) runs before the wrapper starts in that directory.
async function startLoop(t, command, { env = {}, prepare } = {}) {
  const app = await listen(t, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>Loop</title></head><body><h1>loop</h1></body></html>');
  });
  const client = await serveMCP(t);
  const { dir, socket } = client;
  const overlay = join(dir, 'o.sock');
  const started = await callTool(client, 'proxy', { action: 'start', id: 'web', target_url: app, port: 0 });
  const port = Number(started.listen_addr.split(':').pop());

  prepare?.(dir);
  const first = await startWrapper(t, { socket, dir, overlay, command, env });

  const context = await launchBrowser(t);
  const page = await context.newPage();
  await page.goto(`http://localhost:${port}/`);
  await page.waitForFunction(() => window.__korvane_core?.isConnected());
  const sendPanelMessage = (message) => page.evaluate((m) => {
    window.__korvane_core.send('panel_message', { payload: { message: m } });
  }, message);
  return { dir, socket, page, sendPanelMessage, ...first };
}

// `zelk run <command>` on a terminal of its own (script(1)), registered with
// the daemon on socket: resolves once OVERLAY GET names its control socket.
async function startWrapper(t, { socket, dir, overlay, command, env = {} }) {
  const line = `${ZELK} --socket ${socket} run --overlay-socket ${overlay} ${command}`;
  const wrapper = spawn('script', ['-qfec', line, '/dev/null'], {
    cwd: dir, env: { ...process.env, TERM: 'xterm-256color', ...env }, stdio: ['pipe', 'pipe', 'pipe'],
  });
  let screen = '';
  wrapper.stdout.on('data', (d) => (screen += d.toString('utf8')));
  const exited = new Promise((res) => wrapper.on('exit', (code) => res(code)));
  t.after(() => wrapper.kill('SIGKILL'));

  const conn = await daemonConnection(socket);
  t.after(() => conn.close());
  const registered = async (path) => {
    const r = await conn.send('OVERLAY GET');
    return `${r.text} ${r.data ?? ''}`.includes(path);
  };
  await waitFor(() => registered(overlay), 30000);
  const shown = (what, timeoutMs = 30000) => waitFor(() => what(plain(screen)), timeoutMs)
    .catch((e) => { throw new Error(`${e.message}; the terminal showed: ${JSON.stringify(plain(screen))}`); });
  return { wrapper, exited, shown, registered, text: () => plain(screen) };
}

test('a panel message from a page is typed into the wrapped program, and its activity reaches the page',
  { timeout: 120000 }, async (t) => {
    const { page, wrapper, exited, sendPanelMessage, shown } = await startLoop(t, 'cat');
    await page.evaluate(() => {
      window.__activity = [];
      window.__korvane_core.onMessage((m) => {
        if (m?.type === 'activity') window.__activity.push(m.payload.active);
      });
    });
    await sendPanelMessage('hello from the page');

    // Typed into cat: the terminal echoes it and cat prints it back.
    await shown((text) => text.split('hello from the page').length > 2);
    // cat's output turned the wrapper active, and two quiet seconds idle.
    await page.waitForFunction(() => window.__activity.includes(true) && window.__activity.at(-1) === false,
      null, { timeout: 30000 });

    // Ctrl+D ends cat, and the wrapper with it.
    wrapper.stdin.write('\x04');
    assert.equal(await exited, 0);
  });

// Two wrappers on one daemon: page events go to the newer one, and back to
// the older one once the newer ends.
test('with two wrappers, page messages go to the newer one, then back to the older one when it ends',
  { timeout: 120000 }, async (t) => {
    const older = await startLoop(t, 'cat');
    const newer = await startWrapper(t, { socket: older.socket, dir: older.dir, overlay: join(older.dir, 'o2.sock'),
      command: 'cat' });
    await older.sendPanelMessage('to the newer one');
    // Echoed by the terminal and printed back by cat: the line is complete.
    await newer.shown((text) => text.split('to the newer one').length > 2);

    newer.wrapper.stdin.write('\x04');
    assert.equal(await newer.exited, 0);
    await waitFor(() => older.registered(join(older.dir, 'o.sock')), 10000);
    await older.sendPanelMessage('back to the older one');
    await older.shown((text) => text.split('back to the older one').length > 2);
    assert.ok(!older.text().includes('to the newer one'), 'the message for the newer wrapper reached the older one');
    older.wrapper.stdin.write('\x04');
    assert.equal(await older.exited, 0);
  });

// Claude Code runs without a person when its home marks onboarding done,
// approves the key and trusts the folder; with non-essential traffic off it
// only posts to /v1/messages on the base URL, answered here as a stream.
const CLAUDE = resolve(import.meta.dirname, '../../node_modules/.bin/claude');
const DUMMY_KEY = 'sk-ant-api03-zelk-e2e-dummy-key-0123456789abcdefghijklmnop';

function fakeMessagesAPI(requests) {
  return (req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, key: req.headers['x-api-key'], body });
      if (req.method !== 'POST' || !/^\/v1\/messages(\?|$)/.test(req.url)) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"type":"error","error":{"type":"not_found_error","message":"not here"}}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
      event('message_start', { message: { id: 'msg_e2e', type: 'message', role: 'assistant', model: 'claude-e2e',
        content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } } });
      event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
      event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: 'Fake model answer.' } });
      event('content_block_stop', { index: 0 });
      event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 3 } });
      event('message_stop', {});
      res.end();
    });
  };
}

test('zelk run claude: a panel message typed by zelk reaches the model request Claude Code sends',
  { timeout: 180000 }, async (t) => {
    const requests = [];
    const api = await listen(t, fakeMessagesAPI(requests));
    const home = join('/tmp', `ze-claude-${process.pid}`);
    t.after(() => rmSync(home, { recursive: true, force: true }));
    const { wrapper, exited, sendPanelMessage, shown } = await startLoop(t, CLAUDE, {
      env: {
        HOME: home, ANTHROPIC_BASE_URL: api, ANTHROPIC_API_KEY: DUMMY_KEY,
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1',
      },
      prepare: (dir) => {
        mkdirSync(home, { recursive: true });
        writeFileSync(join(home, '.claude.json'), JSON.stringify({
          hasCompletedOnboarding: true,
          customApiKeyResponses: { approved: [DUMMY_KEY.slice(-20)], rejected: [] },
          projects: { [dir]: { hasTrustDialogAccepted: true } },
        }));
      },
    });
    // Its prompt is up: typed text now lands in its input box.
    await shown((text) => text.includes('\u276f'), 60000);

    await sendPanelMessage('hello from the page');
    await waitFor(() => requests.some((r) => r.body.includes('hello from the page')), 60000)
      .catch((e) => { throw new Error(`${e.message}; requests: ${JSON.stringify(requests.map((r) => `${r.method} ${r.url}`))}`); });
    const asked = requests.find((r) => r.body.includes('hello from the page'));
    assert.equal(asked.key, DUMMY_KEY);
    assert.match(asked.url, /^\/v1\/messages/);
    // Only the Messages API was called, and the answer reached the screen.
    assert.deepEqual(requests.filter((r) => !/^\/v1\/messages/.test(r.url)).map((r) => r.url), []);
    // (It moves the cursor over blanks rather than writing spaces.)
    const squeezed = (text) => text.replace(/\s/g, '');
    await shown((text) => squeezed(text).includes('Fakemodelanswer.'));

    // Ctrl+C twice quits Claude Code, and the wrapper with it.
    wrapper.stdin.write('\x03');
    await shown((text) => /againtoexit/i.test(squeezed(text)), 30000);
    wrapper.stdin.write('\x03');
    assert.equal(await exited, 0);
  });
