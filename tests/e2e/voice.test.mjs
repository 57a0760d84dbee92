// Voice end to end: Chromium with a fake microphone (a 440 Hz tone from a
// WAV file) on a page served through the proxy harness, whose voice relay
// reaches a fake speech-to-text service over TLS (a test CA trusted through
// SSL_CERT_FILE). The page's voice module streams 16 kHz PCM16 frames
// through the proxy to the service, and the service's transcripts come back
// to the page's callbacks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startProxy, waitFor } from './helpers.mjs';
import { startFakeSpeech } from '../../internal/net/testdata/fake_speech.mjs';

const KEY = 'dg-e2e-dummy-key-7c41';
const TONE_HZ = 440;

// A CA and a certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=zelk-e2e-ca',
    '-keyout', join(dir, 'ca-key.pem'), '-out', join(dir, 'ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', join(dir, 'server-key.pem'), '-out', join(dir, 'server.csr'));
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', join(dir, 'server.csr'), '-CA', join(dir, 'ca.pem'), '-CAkey', join(dir, 'ca-key.pem'),
    '-CAcreateserial', '-days', '2', '-extfile', join(dir, 'server.ext'), '-out', join(dir, 'server.pem'));
}

// 48 kHz mono PCM16, a few seconds of a sine tone.
function writeToneWav(path, hz, seconds = 4, rate = 48000) {
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.sin(2 * Math.PI * hz * i / rate) * 12000), 44 + i * 2);
  writeFileSync(path, buf);
}

// The tone's frequency in PCM16 audio taken as 16 kHz: zero crossings over
// time, skipping the start (silence while the capture warms up).
function measuredHz(frames) {
  const pcm = Buffer.concat(frames);
  const samples = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length / 2);
  let crossings = 0;
  let counted = 0;
  let prev = 0;
  for (const s of samples) {
    if (Math.abs(s) < 200 && counted === 0) continue;  // leading silence
    counted++;
    if ((prev < 0 && s >= 0) || (prev >= 0 && s < 0)) crossings++;
    prev = s;
  }
  return counted ? (crossings / 2) / (counted / 16000) : 0;
}

async function setup(t) {
  // Hooks run in the order they are added, so the browser, servers and
  // directory are closed by one hook, last opened first; one that fails
  // does not keep the others open (a browser left running hangs the run).
  const closers = [];
  t.after(async () => {
    let failure;
    for (const close of closers.reverse()) {
      try {
        await close();
      } catch (err) {
        failure ??= err;
      }
    }
    if (failure) throw failure;
  });
  const dir = mkdtempSync('/tmp/ze-voice-');
  closers.push(() => rmSync(dir, { recursive: true, force: true }));
  makeCertificates(dir);
  const wav = join(dir, 'tone.wav');
  writeToneWav(wav, TONE_HZ);
  const fake = await startFakeSpeech({ cert: join(dir, 'server.pem'), key: join(dir, 'server-key.pem'),
    expectedKey: KEY, keepAudio: true });
  closers.push(() => fake.close());

  const app = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><title>voice</title></head><body><p>voice fixture</p></body></html>');
  });
  await new Promise((r) => app.listen(0, '127.0.0.1', r));
  closers.push(() => new Promise((r) => app.close(r)));

  const proxy = await startProxy(t, {
    target: `http://127.0.0.1:${app.address().port}`,
    env: {
      SSL_CERT_FILE: join(dir, 'ca.pem'),
      ZELK_DEEPGRAM_HOST: `127.0.0.1:${fake.port}`,
      DEEPGRAM_API_KEY: KEY,
      ZELK_HTML2CANVAS_HOST: 'http://127.0.0.1:9',  // no screenshot library needed
    },
  });

  const { chromium } = await import('playwright-core');
  const context = await chromium.launchPersistentContext(join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required'],
    env: { ...process.env, XDG_CONFIG_HOME: join(dir, 'xdg') },
  });
  closers.push(() => context.close());

  // Each page records what the voice module reports and every frame the
  // proxy sends it.
  async function openPage(initScript) {
    const page = await context.newPage();
    const received = [];
    const sent = [];
    page.on('websocket', (ws) => {
      ws.on('framereceived', (f) => received.push(String(f.payload)));
      ws.on('framesent', (f) => { if (typeof f.payload === 'string') sent.push(f.payload); });
    });
    if (initScript) await page.addInitScript(initScript);
    await page.goto(`${proxy.url}/`);
    await page.waitForFunction(() => window.__korvane && window.__korvane.isConnected());
    await page.evaluate(() => {
      window.__voice = { results: [], errors: [], states: [], commands: [] };
      document.addEventListener('korvane-voice-command', (e) => window.__voice.commands.push(e.detail));
      window.__korvane.voice.init({
        onResult: (r) => window.__voice.results.push(r),
        onError: (e) => window.__voice.errors.push(e),
        onStateChange: (s) => window.__voice.states.push(s.isListening),
      });
    });
    const voice = () => page.evaluate(() => window.__voice);
    return { page, received, sent, voice };
  }

  const connsSince = (n) => fake.events.filter((e) => e.event === 'connect').slice(n).map((e) => e.conn);
  const eventsOf = (conn, kind) => fake.events.filter((e) => e.conn === conn && e.event === kind);
  return { fake, proxy, context, openPage, connsSince, eventsOf };
}

test('voice streams the microphone through the proxy and transcripts come back', { timeout: 180000 }, async (t) => {
  const { fake, proxy, openPage, connsSince, eventsOf } = await setup(t);
  const { page, received, voice } = await openPage();

  assert.deepEqual(await page.evaluate(() => window.__korvane.voice.isSupported()), { proxy: true, webspeech: true, any: true });
  const started = await page.evaluate(() => window.__korvane.voice.start('annotate', { x: 10, y: 20 }));
  assert.deepEqual(started, { success: true, provider: 'proxy', mode: 'annotate' });

  await waitFor(() => connsSince(0).length === 1, 20000);
  const conn = connsSince(0)[0];
  const connect = fake.events.find((e) => e.event === 'connect');
  assert.equal(connect.query, 'channels=1&encoding=linear16&interim_results=true&language=en&model=nova-3&' +
    'punctuate=true&sample_rate=16000&smart_format=true');
  assert.deepEqual(connect.protocols, ['token', KEY]);

  // The transcripts reach the callbacks; a final one is the status's.
  await waitFor(async () => (await voice()).results.some((r) => r.isFinal), 30000);
  let v = await voice();
  assert.deepEqual(v.results.map((r) => [r.transcript, r.isFinal]), [['hello', false], ['hello world', true]]);
  assert.deepEqual(v.results[1], { transcript: 'hello world', isFinal: true, confidence: 0.98, mode: 'annotate',
    position: { x: 10, y: 20 } });
  let status = await page.evaluate(() => window.__korvane.voice.getStatus());
  assert.equal(status.transcript, 'hello world');
  assert.equal(status.isListening, true);
  assert.deepEqual(v.errors, []);

  // Every frame is 4096 samples of 16-bit audio, and at 16 kHz the tone is
  // where it was recorded.
  await waitFor(() => eventsOf(conn, 'audio').length >= 12, 30000);
  for (const a of eventsOf(conn, 'audio')) assert.equal(a.bytes, 8192);
  const hz = measuredHz(fake.audio[conn]);
  assert.ok(Math.abs(hz - TONE_HZ) < TONE_HZ * 0.1, `tone measured at ${hz} Hz`);

  // Stopping: CloseStream, then the final words of the buffered audio still
  // reach the page.
  await page.evaluate(() => window.__korvane.voice.stop());
  await waitFor(async () => (await voice()).results.some((r) => r.transcript === 'last words'), 20000);
  await waitFor(() => eventsOf(conn, 'close').length === 1, 20000);
  assert.equal(eventsOf(conn, 'closestream').length, 1);
  await waitFor(() => received.some((f) => f.includes('"voice_stopped"')), 10000);
  v = await voice();
  assert.equal(v.states.at(-1), false);
  status = await page.evaluate(() => window.__korvane.voice.getStatus());
  assert.equal(status.isListening, false);
  assert.equal(status.transcript, 'last words');

  // The traffic log: the session's start and stop, and the transcripts the
  // page logged.
  const wanted = ['[Voice] Transcription session started', '[Voice] Transcription session stopped',
    '[Voice] Transcript: hello world', '[Voice] Transcript: last words'];
  let log = '';
  await waitFor(async () => {
    log = JSON.stringify(await proxy.log());
    return wanted.every((w) => log.includes(w));
  }, 10000).catch(() => {});
  for (const text of wanted) assert.ok(log.includes(text), `${text} missing from the log`);
  // The key stays in the proxy.
  assert.ok(!log.includes(KEY), 'key in the traffic log');
  assert.ok(!proxy.stderr().includes(KEY), 'key in the proxy\'s log lines');
  assert.ok(!received.some((f) => f.includes(KEY)), 'key sent to the page');
  assert.ok(received.some((f) => f.includes('"voice_ready"')));
});

test('voice commands, resampling, and the errors the page hears', { timeout: 180000 }, async (t) => {
  const { fake, openPage, connsSince, eventsOf } = await setup(t);

  // A browser that does not honour the 16 kHz context: the module resamples
  // from the context's own rate, so the service still hears the tone at its
  // pitch; and a final transcript in command mode is a command.
  const { page, voice } = await openPage(() => {
    const Native = window.AudioContext;
    window.AudioContext = class extends Native { constructor() { super(); } };
  });
  const rate = await page.evaluate(() => new AudioContext().sampleRate);
  assert.notEqual(rate, 16000, 'the patched context should run at the device rate');
  await page.evaluate(() => {
    window.__korvane.voice.configure({ model: 'say-thick-line' });
    return window.__korvane.voice.start('command');
  });
  await waitFor(() => connsSince(0).length === 1, 20000);
  const conn = connsSince(0)[0];
  await waitFor(async () => (await voice()).commands.length === 1, 30000);
  assert.deepEqual((await voice()).commands, [{ tool: 'line' }]);
  await waitFor(() => eventsOf(conn, 'audio').length >= 12, 30000);
  const hz = measuredHz(fake.audio[conn]);
  assert.ok(Math.abs(hz - TONE_HZ) < TONE_HZ * 0.1, `tone measured at ${hz} Hz after resampling from ${rate} Hz`);
  await page.evaluate(() => window.__korvane.voice.stop());

  // The command table, first match winning.
  const commands = await page.evaluate(() => [
    'thick line', 'thick', 'color red', 'make it red', 'Select', 'sticky note', 'delete all', 'delete',
    'delete tool', 'undo', 'fine stroke', 'medium', 'box', 'nothing here',
  ].map((w) => window.__korvane_voice.executeCommand(w)));
  assert.deepEqual(commands, [
    { tool: 'line' }, { strokeWidth: 4 }, { color: '#e53935' }, null, { tool: 'select' }, { tool: 'note' },
    { action: 'clear' }, { action: 'delete' }, { tool: 'eraser' }, { action: 'undo' }, { strokeWidth: 1 },
    { strokeWidth: 2 }, { tool: 'rectangle' }, null,
  ]);

  // A service error reaches onError, the session ends.
  {
    const { page: p2, voice: v2 } = await openPage();
    await p2.evaluate(() => {
      window.__korvane.voice.configure({ model: 'fake-error' });
      return window.__korvane.voice.start();
    });
    await waitFor(async () => (await v2()).errors.length === 1, 30000);
    assert.deepEqual((await v2()).errors, [{ error: 'Deepgram error', message: 'Deepgram error' }]);
    assert.equal((await p2.evaluate(() => window.__korvane.voice.getStatus())).isListening, false);
  }

  // A denied microphone.
  {
    const { page: p3, voice: v3 } = await openPage(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
    await p3.evaluate(() => window.__korvane.voice.start());
    await waitFor(async () => (await v3()).errors.length === 1);
    assert.deepEqual((await v3()).errors, [{ error: 'mic-denied', message: 'Microphone access denied' }]);
  }

  // No proxy and no browser recogniser: no provider.
  {
    const page4 = await (await page.context()).newPage();
    await page4.addInitScript(() => {
      delete window.webkitSpeechRecognition;
      delete window.SpeechRecognition;
      window.WebSocket = class { constructor() { throw new Error('offline'); } };
    });
    await page4.goto(page.url());
    await page4.waitForFunction(() => window.__korvane_voice);
    const r = await page4.evaluate(() => window.__korvane.voice.start());
    assert.deepEqual(r, { success: false,
      error: 'No speech recognition available. Proxy not connected and Web Speech API unavailable.' });
  }
});

// The panel's microphone: what is said is written into the message, and the
// sketch has its voice button.
test('the panel dictates into its message through the relay', { timeout: 180000 }, async (t) => {
  const { openPage } = await setup(t);
  const { page } = await openPage();
  const indicator = await page.locator('#__korvane-indicator').boundingBox();
  await page.mouse.click(indicator.x + indicator.width / 2, indicator.y + indicator.height / 2);
  await page.fill('#__korvane-message', 'Look at this:');
  await page.click('#__korvane-panel-voice');
  await page.waitForFunction(() => document.getElementById('__korvane-message').value === 'Look at this: hello world',
    null, { timeout: 30000 });
  // A final result ends the dictation.
  await page.waitForFunction(() => !window.__korvane.voice.getStatus().isListening, null, { timeout: 30000 });
  await page.getByRole('button', { name: 'Sketch' }).click();
  await page.waitForSelector('#__korvane-voice-btn', { timeout: 30000 });
});

// Each capture has its id, echoed by the relay; a reply for another capture
// (a voice_stopped that arrives late) leaves the running one alone. When
// the channel drops, the capture stops and the sketch says so instead of
// "Listening...", and a start while disconnected fails at once.
test('voice captures end with the channel and ignore replies for another capture', { timeout: 180000 }, async (t) => {
  const { openPage, connsSince, eventsOf } = await setup(t);
  const { page, received, sent, voice } = await openPage();
  await page.evaluate(() => window.__korvane.voice.start('annotate'));
  await waitFor(() => received.some((f) => f.includes('"voice_ready"')), 20000);
  const id = JSON.parse(sent.find((f) => f.includes('"voice_start"'))).data.voice_id;
  assert.match(id, /^voice-/);
  for (const f of received.filter((f) => f.includes('"type":"voice_'))) assert.equal(JSON.parse(f).voice_id, id, f);
  const conn = connsSince(0)[0];
  await page.evaluate(() => {
    window.__stream = window.__korvane_voice.state.mediaStream;
    const late = { message: 'Transcription session ended', type: 'voice_stopped', voice_id: 'voice-earlier-1' };
    window.__korvane_core.ws().dispatchEvent(new MessageEvent('message', { data: JSON.stringify(late) }));
  });
  const frames = eventsOf(conn, 'audio').length;
  await waitFor(() => eventsOf(conn, 'audio').length >= frames + 3, 30000);
  assert.equal((await page.evaluate(() => window.__korvane.voice.getStatus())).isListening, true);
  assert.ok(await page.evaluate(() => window.__stream.getTracks().every((tr) => tr.readyState === 'live')));
  assert.deepEqual((await voice()).errors, []);
  await page.evaluate(() => window.__korvane.voice.stop());
  await waitFor(() => eventsOf(conn, 'close').length === 1, 20000);
  assert.equal(JSON.parse(sent.find((f) => f.includes('"voice_stop"'))).data.voice_id, id);

  // The sketch's voice button on another page; the service stays silent so
  // the capture runs until the channel drops. Once dropped, the channel
  // cannot come back (the page can no longer make sockets).
  const { page: p2 } = await openPage();
  await p2.evaluate(() => {
    window.__korvane.voice.configure({ model: 'fake-mute' });
    return window.__korvane_sketch.init();
  });
  const before = connsSince(0).length;
  await p2.click('#__korvane-voice-btn', { timeout: 30000 });
  const pill = () => p2.evaluate(() => document.getElementById('__korvane-voice-indicator')?.textContent);
  assert.equal(await pill(), 'Listening...');
  await waitFor(() => connsSince(before).length === 1, 20000);
  const conn2 = connsSince(before)[0];
  await waitFor(() => eventsOf(conn2, 'audio').length >= 1, 30000);
  await p2.evaluate(() => {
    window.__stream = window.__korvane_voice.state.mediaStream;
    const Native = window.WebSocket;
    window.WebSocket = class extends Native { constructor() { throw new Error('offline'); } };
    window.__korvane_core.ws().close();
  });
  await p2.waitForFunction(() => !window.__korvane.voice.getStatus().isListening, null, { timeout: 20000 });
  assert.equal(await pill(), 'Error: Voice stopped: this page lost its connection to the proxy.');
  assert.ok(await p2.evaluate(() => window.__stream.getTracks().every((tr) => tr.readyState === 'ended')));
  assert.equal(await p2.evaluate(() => window.__korvane_voice.state.audioContext), null);
  await waitFor(() => eventsOf(conn2, 'close').length === 1, 20000);

  await p2.click('#__korvane-voice-btn');
  assert.equal(await pill(), 'Error: Voice unavailable: this page is not connected to its proxy.');
  assert.deepEqual(await p2.evaluate(() => window.__korvane.voice.start()),
    { success: false, error: 'Voice unavailable: this page is not connected to its proxy.' });
  assert.equal(await p2.evaluate(() => window.__korvane.voice.getStatus().isListening), false);
});

// In a browser without Web Speech, a panel built before the channel opens
// still offers its microphone, and dictation works once the channel is up.
test('the panel microphone works when the channel opens after the panel is built', { timeout: 180000 }, async (t) => {
  const { proxy, context } = await setup(t);
  const page = await context.newPage();
  await page.addInitScript(() => {
    delete window.webkitSpeechRecognition;
    delete window.SpeechRecognition;
    // The channel goes nowhere until the test lets it through.
    const Native = window.WebSocket;
    let held = true;
    window.__openChannel = () => {
      held = false;
      window.dispatchEvent(new Event('online'));
    };
    window.WebSocket = class extends Native {
      constructor(url, protocols) { super(held ? 'ws://127.0.0.1:9/' : url, protocols); }
    };
  });
  await page.goto(`${proxy.url}/`);
  await page.waitForSelector('#__korvane-indicator');
  assert.equal(await page.evaluate(() => window.__korvane.isConnected()), false);
  await page.evaluate(() => window.__openChannel());
  await page.waitForFunction(() => window.__korvane.isConnected(), null, { timeout: 30000 });
  const indicator = await page.locator('#__korvane-indicator').boundingBox();
  await page.mouse.click(indicator.x + indicator.width / 2, indicator.y + indicator.height / 2);
  await page.click('#__korvane-panel-voice', { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('__korvane-message').value === 'hello world',
    null, { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.__korvane.voice.getStatus().provider), 'proxy');
});
