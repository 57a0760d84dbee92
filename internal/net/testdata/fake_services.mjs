// Fake outside services over TLS on 127.0.0.1 for the unit tests: the three
// LLM dialects (OpenAI-compatible chat completions, Anthropic Messages,
// Gemini generateContent), a few plain routes for the client's own tests and
// a WebSocket echo. Prints "PORT <n>" when listening; appends one JSON line
// per request (method, path, headers, body) to --log.
//
// The model named in the request picks the answer: fake-ok, fake-error,
// fake-echo-key (an error whose text holds the key it was given), fake-slow
// (never answers), fake-huge (an answer over the client's cap), fake-empty
// (no choices), fake-deep (an OpenAI answer with a value nested 200000
// levels deep beside its text), fake-raw-<base64url> (a success answer whose
// body is the decoded text, verbatim, in any dialect). Requests whose key is
// not FAKE_KEY are refused with 401.
import https from 'node:https';
import fs from 'node:fs';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: { cert: { type: 'string' }, key: { type: 'string' }, log: { type: 'string' } },
});
const expectedKey = process.env.FAKE_KEY || 'test-key';
const huge = 'x'.repeat(20 << 20);

function sendRaw(res, text) {
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function send(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function answerText(model, dialect, presentedKey) {
  if (typeof model === 'string' && model.startsWith('fake-raw-'))
    return { raw: Buffer.from(model.slice('fake-raw-'.length), 'base64url').toString() };
  switch (model) {
    case 'fake-slow': return { slow: true };
    case 'fake-huge': return { text: huge };
    case 'fake-error': return { status: 400, message: `model ${model} is overloaded` };
    case 'fake-echo-key': return { status: 401, message: `Incorrect API key provided: ${presentedKey}` };
    case 'fake-empty': return { empty: true };
    case 'fake-deep': return { deep: true };
    default: return { text: `answer from ${dialect}` };
  }
}

function openai(req, res, body) {
  const presented = (req.headers.authorization || '').replace(/^Bearer /, '');
  if (req.headers.authorization !== `Bearer ${expectedKey}`) return send(res, 401, { error: { message: 'bad auth' } });
  const a = answerText(body.model, 'openai', presented);
  if (a.slow) return;
  if (a.raw !== undefined) return sendRaw(res, a.raw);
  if (a.status) return send(res, a.status, { error: { message: a.message, type: 'invalid_request_error' } });
  if (a.empty) return send(res, 200, { id: 'c1', choices: [] });
  if (a.deep) {
    const text = `{"choices":[{"message":{"role":"assistant","content":"deep"}}],"x":${'['.repeat(200000)}${']'.repeat(200000)}}`;
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    return res.end(text);
  }
  send(res, 200, { id: 'c1', object: 'chat.completion', model: body.model,
    choices: [{ index: 0, message: { role: 'assistant', content: a.text }, finish_reason: 'stop' }] });
}

function anthropic(req, res, body) {
  const presented = req.headers['x-api-key'] || '';
  if (presented !== expectedKey || !req.headers['anthropic-version'])
    return send(res, 401, { type: 'error', error: { type: 'authentication_error', message: 'bad auth' } });
  if (!Number.isInteger(body.max_tokens))
    return send(res, 400, { type: 'error', error: { type: 'invalid_request_error', message: 'max_tokens: Field required' } });
  const a = answerText(body.model, 'anthropic', presented);
  if (a.slow) return;
  if (a.raw !== undefined) return sendRaw(res, a.raw);
  if (a.status) return send(res, a.status, { type: 'error', error: { type: 'invalid_request_error', message: a.message } });
  if (a.empty) return send(res, 200, { id: 'm1', type: 'message', role: 'assistant', content: [] });
  send(res, 200, { id: 'm1', type: 'message', role: 'assistant', model: body.model,
    content: [{ type: 'text', text: a.text }], stop_reason: 'end_turn' });
}

function gemini(req, res, body, model) {
  const presented = req.headers['x-goog-api-key'] || '';
  if (presented !== expectedKey) return send(res, 403, { error: { code: 403, message: 'bad auth', status: 'PERMISSION_DENIED' } });
  const a = answerText(model, 'gemini', presented);
  if (a.slow) return;
  if (a.raw !== undefined) return sendRaw(res, a.raw);
  if (a.status) return send(res, a.status, { error: { code: a.status, message: a.message, status: 'INVALID_ARGUMENT' } });
  if (a.empty) return send(res, 200, { candidates: [] });
  send(res, 200, { candidates: [{ content: { role: 'model', parts: [{ text: a.text }] }, finishReason: 'STOP' }] });
}

const server = https.createServer({ cert: fs.readFileSync(opt.cert), key: fs.readFileSync(opt.key) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString();
    if (opt.log) {
      fs.appendFileSync(opt.log, JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body: raw }) + '\n');
    }
    const url = new URL(req.url, 'https://fake');
    let body = {};
    try { body = raw ? JSON.parse(raw) : {}; } catch { return send(res, 400, { error: { message: 'bad json' } }); }
    if (req.method === 'POST' && url.pathname.endsWith('/chat/completions')) return openai(req, res, body);
    if (req.method === 'POST' && url.pathname.endsWith('/v1/messages')) return anthropic(req, res, body);
    const g = url.pathname.match(/\/models\/([^/:]+):generateContent$/);
    if (req.method === 'POST' && g) return gemini(req, res, body, decodeURIComponent(g[1]));
    if (url.pathname === '/hello') {
      res.writeHead(200, { 'content-type': 'text/plain', 'x-fake': 'yes' });
      return res.end('hello ' + req.headers.host);
    }
    if (url.pathname === '/echo') return send(res, 200, { method: req.method, headers: req.headers, body: raw });
    if (url.pathname === '/slow') return; // never answers
    if (url.pathname === '/huge') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end(huge);
    }
    send(res, 404, { error: { message: 'not found' } });
  });
});

// The WebSocket echo needs the ws package; without it /ws is a 404.
try {
  const { WebSocketServer } = await import('ws');
  const wss = new WebSocketServer({ server, path: '/ws',
    handleProtocols: (protocols) => (protocols.has('echo') ? 'echo' : false) });
  wss.on('connection', (ws, req) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary && data.toString() === 'auth?') return ws.send(req.headers.authorization || '');
      ws.send(data, { binary: isBinary });
    });
  });
} catch {}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
