// Round trip of `proxy exec` with the code document.title on a connected
// Chromium page, through the official MCP client, `zelk serve` and the
// daemon; beside it, playwright-core's own page.evaluate of the same
// expression on the same page (the floor: one browser round trip).
// Prints one JSON line: {"exec": {p50, p95}, "floor": {p50, p95}} in ms.
import http from 'node:http';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [zelk, callsArg] = process.argv.slice(2);
const calls = Number(callsArg || 200);
const dir = mkdtempSync('/tmp/zb-');

const app = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><html><head><title>Bench Page</title></head><body>bench</body></html>');
});
await new Promise((r) => app.listen(0, '127.0.0.1', r));

const transport = new StdioClientTransport({
  command: zelk, args: ['serve', '--socket', join(dir, 'd.sock')], cwd: dir, stderr: 'ignore',
  env: { ...process.env, ZELK_HTML2CANVAS_HOST: 'http://127.0.0.1:9' },  // no network in the page
});
const client = new Client({ name: 'zelk-bench', version: '1.0.0' });
await client.connect(transport);
const tool = async (args) => {
  const r = await client.callTool({ name: 'proxy', arguments: args });
  if (r.isError) throw new Error(r.content.map((c) => c.text).join(''));
  return r.structuredContent;
};
const started = await tool({ action: 'start', id: 'bench', target_url: `http://127.0.0.1:${app.address().port}` });
const port = started.listen_addr.split(':').pop();

const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  env: { ...process.env, XDG_CONFIG_HOME: join(dir, 'xdg') },
});
const page = await context.newPage();
await page.goto(`http://localhost:${port}/`);
await page.waitForFunction(() => window.__korvane_core?.isConnected());

const time = async (fn) => {
  for (let i = 0; i < 10; i++) await fn();  // warm-up
  const samples = [];
  for (let i = 0; i < calls; i++) {
    const t0 = process.hrtime.bigint();
    await fn();
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  return { p50: at(0.5), p95: at(0.95) };
};
const exec = await time(async () => {
  const r = await tool({ action: 'exec', id: 'bench', code: 'document.title' });
  if (!r.success) throw new Error(r.message);
});
const floor = await time(() => page.evaluate('document.title'));
console.log(JSON.stringify({ exec, floor }));

await tool({ action: 'stop', id: 'bench' });
await context.close();
await client.close();
spawnSync(zelk, ['daemon', 'stop', '--socket', join(dir, 'd.sock')]);
app.close();
rmSync(dir, { recursive: true, force: true });
process.exit(0);
