// The loop that `zelk run` closes: a page behind a proxy of the daemon sends
// a panel message over its metrics channel, the daemon's proxy hands it to
// the wrapper's control socket (registered with OVERLAY SET), and it is
// typed into the wrapped program; the program's output makes the wrapper
// report activity, which reaches the page as `activity` frames. Real daemon,
// proxy, headless Chromium and `zelk run cat` on a pseudo-terminal made by
// script(1).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ZELK, daemonConnection, launchBrowser, waitFor, zelk } from './helpers.mjs';

async function startApp(t) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>Loop</title></head><body><h1>loop</h1></body></html>');
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(() => new Promise((res) => server.close(res)));
  return `http://127.0.0.1:${server.address().port}`;
}

test('a panel message from a page is typed into the wrapped program, and its activity reaches the page',
  { timeout: 120000 }, async (t) => {
    const dir = mkdtempSync('/tmp/ze-');
    const socket = join(dir, 'd.sock');
    const overlay = join(dir, 'o.sock');
    t.after(() => {
      zelk(['daemon', 'stop', '--socket', socket]);
      rmSync(dir, { recursive: true, force: true });
    });
    const app = await startApp(t);

    const transport = new StdioClientTransport({
      command: ZELK, args: ['serve', '--socket', socket], cwd: dir, env: process.env, stderr: 'pipe',
    });
    const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
    await client.connect(transport);
    t.after(() => client.close());
    const started = await client.callTool({
      name: 'proxy', arguments: { action: 'start', id: 'web', target_url: app, port: 0 },
    });
    assert.ok(!started.isError, JSON.stringify(started.content));
    const port = Number(started.structuredContent.listen_addr.split(':').pop());

    // zelk run cat on a terminal of its own; what it draws is kept.
    const line = `${ZELK} --socket ${socket} run --overlay-socket ${overlay} cat`;
    const wrapper = spawn('script', ['-qfec', line, '/dev/null'], {
      cwd: dir, env: { ...process.env, TERM: 'xterm-256color' }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    let screen = '';
    wrapper.stdout.on('data', (d) => (screen += d.toString('utf8')));
    const exited = new Promise((res) => wrapper.on('exit', (code) => res(code)));
    t.after(() => wrapper.kill('SIGKILL'));

    // The wrapper registered its control socket with the daemon.
    const conn = await daemonConnection(socket);
    t.after(() => conn.close());
    await waitFor(async () => {
      const r = await conn.send('OVERLAY GET');
      return `${r.text} ${r.data ?? ''}`.includes(overlay);
    }, 30000);

    const context = await launchBrowser(t);
    const page = await context.newPage();
    await page.goto(`http://localhost:${port}/`);
    await page.waitForFunction(() => window.__korvane_core?.isConnected());
    await page.evaluate(() => {
      window.__activity = [];
      window.__korvane_core.onMessage((m) => {
        if (m?.type === 'activity') window.__activity.push(m.payload.active);
      });
      window.__korvane_core.send('panel_message', { payload: { message: 'hello from the page' } });
    });

    // Typed into cat: the terminal echoes it and cat prints it back.
    // The status row may be redrawn in the middle of a word: read the text
    // without the wrapper's own drawing (each piece of it sits between a
    // cursor save and restore) and without the escape sequences.
    const text = () => screen.replace(/\x1b7[\s\S]*?\x1b8/g, '').replace(/\x1b(\[[0-9;?]*[A-Za-z]|[78])/g, '');
    await waitFor(() => text().split('hello from the page').length > 2, 30000)
      .catch((e) => { throw new Error(`${e.message}; the terminal showed: ${JSON.stringify(screen)}`); });
    // cat's output turned the wrapper active, and two quiet seconds idle.
    await page.waitForFunction(() => window.__activity.includes(true) && window.__activity.at(-1) === false,
      null, { timeout: 30000 });

    // Ctrl+D ends cat, and the wrapper with it.
    wrapper.stdin.write('\x04');
    assert.equal(await exited, 0);
  });
