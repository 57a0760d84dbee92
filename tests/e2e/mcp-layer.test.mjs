// The MCP server layer as the official SDK client meets it, through the demo
// server (internal/mcp/testdata/demo_server.cpp) that sits beside zelk in the
// build's bin directory: handshake, tool listing with schemas, structured
// and error results, refused arguments and cancellation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { ZELK } from './helpers.mjs';

const DEMO = join(dirname(ZELK), 'mcp_demo_server');

async function connect(t) {
  const transport = new StdioClientTransport({ command: DEMO, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  // The client hands the negotiated version to transports that want it.
  let negotiated;
  transport.setProtocolVersion = (v) => (negotiated = v);
  const client = new Client({ name: 'zelk-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  t.after(() => client.close());
  return { client, negotiated, errors, stderr: () => stderr };
}

test('the SDK client connects, lists tools with schemas and calls them', async (t) => {
  const { client, negotiated, errors, stderr } = await connect(t);
  assert.equal(negotiated, '2025-11-25');
  assert.deepEqual(client.getServerVersion(), { name: 'mcp-demo', version: '1.2.3' });
  assert.equal(client.getInstructions(), 'Demo tools for testing the MCP layer.');
  assert.ok(client.getServerCapabilities().tools);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((x) => x.name), ['echo', 'fail', 'slow']);
  const echo = tools[0];
  assert.deepEqual(echo.inputSchema, {
    type: 'object',
    properties: {
      text: { type: 'string', description: 'Text to echo' },
      times: { type: 'integer', description: 'How many times to repeat it (default 1)' },
      tags: { type: 'array', items: { type: 'string' }, description: 'Labels passed through' },
    },
    required: ['text'],
    additionalProperties: false,
  });
  assert.deepEqual(echo.outputSchema.required, ['text', 'count']);

  // The client checks structuredContent against the output schema itself.
  const ok = await client.callTool({ name: 'echo', arguments: { text: 'ab', times: 2, tags: ['x'] } });
  assert.deepEqual(ok.structuredContent, { text: 'abab', count: 2, tags: ['x'] });
  assert.equal(ok.content.length, 1);
  assert.equal(ok.content[0].type, 'text');
  assert.deepEqual(JSON.parse(ok.content[0].text), ok.structuredContent);
  assert.ok(!ok.isError);

  const failed = await client.callTool({ name: 'fail', arguments: { message: 'no luck' } });
  assert.equal(failed.isError, true);
  assert.deepEqual(failed.content, [{ type: 'text', text: 'no luck' }]);
  assert.equal(failed.structuredContent, undefined);

  assert.deepEqual(errors, []);
  assert.match(stderr(), /mcp demo server starting/);
});

test('arguments that break the input schema are refused before the tool runs', async (t) => {
  const { client } = await connect(t);
  await client.listTools();
  const cases = [
    [{ text: 'a', times: 'twice' }, 'invalid params: field "times": expected integer, got string'],
    [{ text: 'a', colour: 'red' }, 'invalid params: unknown field "colour"'],
    [{ times: 1 }, 'invalid params: missing required field "text"'],
  ];
  for (const [args, message] of cases) {
    await assert.rejects(client.callTool({ name: 'echo', arguments: args }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32602);
      assert.equal(e.message, `MCP error -32602: ${message}`);
      return true;
    });
  }
  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /unknown tool "nope"/);
});

test('a cancelled call does not block the session', async (t) => {
  const { client } = await connect(t);
  await client.listTools();
  const abort = new AbortController();
  const slow = client.callTool({ name: 'slow', arguments: { ms: 60000 } }, undefined, { signal: abort.signal });
  // Pings and other calls are answered while the slow call runs.
  await client.ping();
  const quick = await client.callTool({ name: 'slow', arguments: { ms: 10 } });
  assert.deepEqual(quick.structuredContent, { cancelled: false });
  abort.abort('user');
  await assert.rejects(slow);
  const after = await client.callTool({ name: 'echo', arguments: { text: 'still here' } });
  assert.equal(after.structuredContent.text, 'still here');
});

test('raw lines: older versions are negotiated, only protocol lines reach stdout, EOF ends with 0', async () => {
  const child = spawn(DEMO, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  // 'close' comes after stdout has been read to its end.
  const exited = new Promise((res) => child.on('close', (code) => res(code)));
  const rpc = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, params });
  const hello = { capabilities: {}, clientInfo: { name: 'raw', version: '0' } };
  child.stdin.end(
    [
      rpc(1, 'initialize', { protocolVersion: '2024-11-05', ...hello }),
      '{"jsonrpc":"2.0","method":"notifications/initialized"}',
      'this is not json',
      rpc(2, 'initialize', { protocolVersion: '1999-01-01', ...hello }),
      rpc(3, 'prompts/list'),
      '',
    ].join('\n'),
  );
  assert.equal(await exited, 0);
  const lines = out.trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.ok(lines.every((m) => m.jsonrpc === '2.0'));
  const byId = Object.fromEntries(lines.filter((m) => m.id !== null).map((m) => [m.id, m]));
  assert.equal(byId[1].result.protocolVersion, '2024-11-05');
  assert.equal(byId[2].result.protocolVersion, '2025-11-25');
  assert.equal(byId[3].error.code, -32601);
  assert.equal(lines.filter((m) => m.id === null)[0].error.code, -32700);
  assert.equal(lines.length, 4);
  assert.match(err, /mcp demo server stopped/);
});
