// A fake of the streaming speech-to-text service (Deepgram's /v1/listen
// WebSocket) over TLS on 127.0.0.1, for the voice relay's tests. Run as a
// script (--cert, --key, --log; prints "PORT <n>") or imported
// (startFakeSpeech). Every event goes to the log as one JSON line:
// connect (path, query, protocols), audio (bytes), keepalive, closestream,
// text (anything else), close; each with the connection's number (conn).
//
// The key is the second subprotocol after "token"; any other than FAKE_KEY
// (default test-key) is refused with 401 and a body that echoes it. The
// model in the query picks the behaviour:
//   fake-slow   never completes the handshake
//   fake-drop   drops the connection after the first audio frame
//   fake-error  answers the first audio frame with an Error that echoes the key
//   fake-mute   answers nothing and ignores CloseStream
//   fake-deep   answers the first audio frame with a Results "deep" beside a
//               value nested 200000 levels deep, then a final "after deep"
//   say-w1-w2   as otherwise, with the final transcript "w1 w2"
//   otherwise   after the first audio frame: SpeechStarted, a Results with an
//               empty transcript, an interim "hello", a final "hello world",
//               UtteranceEnd; on CloseStream a final "last words", Metadata
//               and a normal close.
import https from 'node:https';
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';

function results(transcript, isFinal, start) {
  return {
    type: 'Results', is_final: isFinal, speech_final: isFinal, start, duration: 1.5,
    channel: { alternatives: [{ transcript, confidence: 0.98,
      words: transcript ? transcript.split(' ').map((w, i) => ({ word: w, start: start + i * 0.5, end: start + i * 0.5 + 0.4, confidence: 0.98 })) : [] }] },
  };
}

export async function startFakeSpeech({ cert, key, log, expectedKey = process.env.FAKE_KEY || 'test-key', keepAudio = false }) {
  const events = [];
  const audio = {};  // by connection number, when keepAudio
  const record = (e) => {
    e.t = Date.now();
    events.push(e);
    if (log) fs.appendFileSync(log, JSON.stringify(e) + '\n');
  };
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    res.writeHead(404);
    res.end();
  });
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (p) => (p.has('token') ? 'token' : false) });
  let connections = 0;
  server.on('upgrade', (req, socket, head) => {
    const conn = ++connections;
    const url = new URL(req.url, 'https://fake');
    const protocols = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
    record({ event: 'connect', conn, path: url.pathname, query: url.search.slice(1), protocols });
    if (url.pathname !== '/v1/listen') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const presented = protocols[0] === 'token' ? protocols[1] || '' : '';
    if (presented !== expectedKey) {
      const body = `Invalid credentials: ${presented}`;
      socket.end(`HTTP/1.1 401 Unauthorized\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      return;
    }
    const model = url.searchParams.get('model');
    if (model === 'fake-slow') return; // the handshake never completes
    wss.handleUpgrade(req, socket, head, (ws) => serve(ws, conn, model, presented));
  });

  function serve(ws, conn, model, presented) {
    let frames = 0;
    const note = (e) => record({ ...e, conn });
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        note({ event: 'audio', bytes: data.length });
        if (keepAudio) (audio[conn] ??= []).push(Buffer.from(data));
        if (++frames !== 1) return;
        if (model === 'fake-drop') return ws.terminate();
        if (model === 'fake-error') {
          return ws.send(JSON.stringify({ type: 'Error', description: `bad audio for key ${presented}`, message: 'x' }));
        }
        if (model === 'fake-mute') return;
        if (model === 'fake-deep') {
          const deep = '['.repeat(200000) + ']'.repeat(200000);
          ws.send(JSON.stringify(results('deep', true, 0)).slice(0, -1) + `,"x":${deep}}`);
          return ws.send(JSON.stringify(results('after deep', true, 0)));
        }
        ws.send(JSON.stringify({ type: 'SpeechStarted', timestamp: 0 }));
        ws.send(JSON.stringify(results('', false, 0)));
        ws.send(JSON.stringify(results('hello', false, 0)));
        ws.send(JSON.stringify(results(model && model.startsWith('say-') ? model.slice(4).replace(/-/g, ' ') : 'hello world', true, 0)));
        ws.send(JSON.stringify({ type: 'UtteranceEnd', last_word_end: 1.2 }));
        return;
      }
      let msg = null;
      try { msg = JSON.parse(data.toString()); } catch {}
      if (msg && msg.type === 'KeepAlive') return note({ event: 'keepalive' });
      if (msg && msg.type === 'CloseStream') {
        note({ event: 'closestream' });
        if (model === 'fake-mute') return;
        // The results of the audio still held come after CloseStream.
        setTimeout(() => {
          ws.send(JSON.stringify(results('last words', true, 1.5)));
          ws.send(JSON.stringify({ type: 'Metadata', request_id: 'r1', duration: 3 }));
          ws.close(1000);
        }, 200);
        return;
      }
      note({ event: 'text', text: data.toString() });
    });
    ws.on('close', () => note({ event: 'close' }));
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    events,
    audio,
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { values: opt } = parseArgs({
    options: { cert: { type: 'string' }, key: { type: 'string' }, log: { type: 'string' } },
  });
  const fake = await startFakeSpeech({ cert: opt.cert, key: opt.key, log: opt.log });
  process.stdout.write(`PORT ${fake.port}\n`);
}
