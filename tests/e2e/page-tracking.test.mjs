// The interaction and mutation tracking modules in a real browser.
//
// First, the modules inlined into fixture pages as the bundle wraps them, with
// a stand-in metrics endpoint that records the batches: what the user does
// and how the DOM changes, the highlights, the bounded queues.
//
// Then the whole system: `zelk serve` with its daemon, a proxy started with
// the MCP `proxy` tool, and Chromium typing and clicking on a fixture page;
// the records arrive in `proxylog` and `currentpage` with the fields the
// metrics channel reads, and a typed password appears in none of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { WebSocketServer } from 'ws';
import { callTool as call, launchBrowser, serveMCP as serve, waitFor } from './helpers.mjs';

const ROOT = resolve(import.meta.dirname, '../..');
const JS = resolve(ROOT, 'internal/proxy/scripts/js');
const FIXTURES = resolve(import.meta.dirname, 'fixtures/pages');
const PASSWORD = 'Hunter2-s3cret';
const SHOWN = 'Visible-s3cret';  // typed after the page's "show password" toggle
const DRAFT = 'draft for the panel';

const MODULES = [
  ['core', 'Core module'],
  ['utils', 'Utils module'],
  ['interaction', 'Interaction tracking module'],
  ['mutation', 'Mutation tracking module'],
];
const BUNDLE = "<script>\n(function() {\n  'use strict';\n\n" +
  MODULES.map(([name, label]) => `  // ${label}\n${readFileSync(resolve(JS, `${name}.js`), 'utf8').trim()}`).join('\n\n') +
  '\n})();\n</script>\n';

const fixture = (name) => readFileSync(resolve(FIXTURES, name), 'utf8');

// Serves the fixtures (with the bundle inlined when asked) and, when asked,
// a stand-in metrics endpoint that keeps every message.
async function startServer(t, { inline }) {
  const messages = [];
  const server = http.createServer((req, res) => {
    const name = { '/': 'tracking.html', '/clock': 'clock.html' }[req.url];
    if (!name) {
      res.writeHead(404);
      return res.end();
    }
    const html = fixture(name);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(inline ? html.replace('</head>', `${BUNDLE}</head>`) : html);
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (!inline || req.url !== '/__korvane_metrics') return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.on('message', (data, isBinary) => {
        if (!isBinary) messages.push(JSON.parse(String(data)));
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
  return { url: `http://127.0.0.1:${server.address().port}`, messages };
}

// The highlight box drawn over the element, if any: its colours.
const boxOver = (tab, selector) => tab.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  for (const box of document.querySelectorAll('#__korvane-mutation-highlights > div')) {
    const q = box.getBoundingClientRect();
    if (Math.abs(q.left - r.left) < 1 && Math.abs(q.top - r.top) < 1 && Math.abs(q.width - r.width) < 1 &&
        Math.abs(q.height - r.height) < 1) {
      return { background: box.style.backgroundColor, outline: box.style.outline };
    }
  }
  return null;
}, selector);

const sent = (messages, type) => messages.filter((m) => m.type === type);
const events = (messages, type) => sent(messages, type).flatMap((m) => m.data.events);

test('tracking modules in the page', { timeout: 120000 }, async (t) => {
  const server = await startServer(t, { inline: true });
  const context = await launchBrowser(t);
  const tab = context.pages()[0] ?? await context.newPage();
  await tab.goto(server.url);
  await tab.waitForFunction(() => window.__korvane_core.isConnected());

  await t.test('records clicks, keys, debounced input and masked passwords', async () => {
    // One input record per field is expected: a loaded machine can leave more
    // than the usual 300 ms between two typed keys.
    await tab.evaluate(() => { window.__korvane_interactions.config.debounceInput = 1500; });
    await tab.click('#go');
    await tab.type('#name', 'hello');
    await tab.type('#secret', PASSWORD);
    await tab.keyboard.press('Shift');  // a lone modifier is not recorded
    const history = () => tab.evaluate(() => window.__korvane_interactions.getHistory(100));
    await waitFor(async () => (await history()).filter((r) => r.event_type === 'input').length === 2);
    const records = await history();

    const click = records.find((r) => r.event_type === 'click');
    assert.deepEqual(click.target, {
      selector: '#go', tag: 'button', id: 'go', classes: ['btn', 'primary', 'extra', 'four', 'five'], text: 'Go',
      attributes: { type: 'submit' },
    });
    assert.deepEqual(Object.keys(click.position).sort(), ['client_x', 'client_y', 'page_x', 'page_y']);
    assert.ok(click.position.client_x > 0);
    assert.ok(records.some((r) => r.event_type === 'submit' && r.target.selector === '#login'));
    assert.ok(records.some((r) => r.event_type === 'focus' && r.target.selector === '#name'));
    assert.ok(records.some((r) => r.event_type === 'blur' && r.target.selector === '#name'));

    const keys = records.filter((r) => r.event_type === 'keydown' && r.target.selector === '#name');
    assert.deepEqual(keys.map((r) => r.key), ['h', 'e', 'l', 'l', 'o'].map((k) => ({ key: k, code: `Key${k.toUpperCase()}` })));
    assert.deepEqual(records.filter((r) => r.event_type === 'input').map((r) => [r.target.selector, r.value]),
      [['#name', 'hello'], ['#secret', '']]);
    const secretKeys = records.filter((r) => r.event_type === 'keydown' && r.target.selector === '#secret');
    assert.equal(secretKeys.length, PASSWORD.length);
    assert.ok(secretKeys.every((r) => !('key' in r)));
    assert.ok(!records.some((r) => r.event_type === 'keydown' && r.key?.key === 'Shift'));

    // Sent in batches of at most ten, as "interactions" with "events".
    await waitFor(() => events(server.messages, 'interactions').length >= records.length);
    assert.ok(sent(server.messages, 'interactions').every((m) => m.data.events.length <= 10));
  });

  await t.test('samples the mouse only after a click and answers the click context', async () => {
    // Past the window after the last click or key press, moves are not sampled.
    await tab.evaluate(async () => {
      window.__korvane_interactions.config.mouseMoveWindow = 50;
      await new Promise((r) => setTimeout(r, 100));
      window.__korvane_interactions.clear();
    });
    await tab.mouse.move(5, 5);
    await tab.mouse.move(50, 50);
    assert.equal((await tab.evaluate(() => window.__korvane_interactions.getMouseBuffer())).length, 0);
    await tab.evaluate(() => { window.__korvane_interactions.config.mouseMoveWindow = 60000; });
    await tab.click('#reflect');
    for (let i = 0; i < 8; i++) {
      await tab.mouse.move(100 + i * 10, 200, { steps: 2 });
      await tab.waitForTimeout(120);
    }
    const context = await tab.evaluate(() => window.__korvane_interactions.getLastClickContext(60000));
    assert.equal(context.click.target.selector, '#reflect');
    assert.ok(context.mouseTrail.length >= 2, `${context.mouseTrail.length} samples`);
    for (const s of context.mouseTrail) {
      assert.equal(s.event_type, 'mousemove');
      assert.ok(s.interaction_time >= 0 && s.interaction_time <= 60000, JSON.stringify(s));
    }
    const times = context.mouseTrail.filter((s) => s.wall_time >= context.click.timestamp).map((s) => s.interaction_time);
    assert.ok(times.length >= 2 && times[0] >= 100, `${times}`);
    assert.ok(times.every((v, i) => i === 0 || v - times[i - 1] >= 100), `samples closer than 100 ms: ${times}`);
    // Samples never leave the page.
    assert.ok(!events(server.messages, 'interactions').some((e) => e.event_type === 'mousemove'));
  });

  await t.test('keeps the latest 500 records and a bounded send queue', async () => {
    const got = await tab.evaluate(() => {
      const m = window.__korvane_interactions;
      const list = document.getElementById('list');
      for (let i = 0; i < 600; i++) {
        // Text changes are not watched: only the clicks make records.
        list.firstElementChild.firstChild.data = 'c' + i;
        list.firstElementChild.click();
      }
      return { all: m.getHistory(1000).length, last: m.getHistory(5).map((r) => r.target.text), stats: m.getQueueStats() };
    });
    assert.equal(got.all, 500);
    assert.deepEqual(got.last, ['c595', 'c596', 'c597', 'c598', 'c599']);
    assert.ok(got.stats.queued <= 200, JSON.stringify(got.stats));
    assert.ok(got.stats.dropped >= 400, JSON.stringify(got.stats));
  });

  await t.test('records added, removed and changed elements and highlights them', async () => {
    await tab.evaluate(async () => {
      const m = window.__korvane_mutations;
      m.config.highlightDuration = 400;
      const li = document.querySelector('#list li');
      li.textContent = 'one';
      li.id = 'gone';
      await new Promise((r) => setTimeout(r, 50));
      m.clear();
      const div = document.createElement('div');
      div.id = 'fresh';
      div.textContent = 'new';
      document.body.appendChild(div);
      const script = document.createElement('script');
      document.body.appendChild(script);
      const own = document.createElement('div');
      own.id = '__korvane-toast-container';
      own.innerHTML = '<div class="toast">Saved</div>';
      document.body.appendChild(own);  // the system's own interface
      document.querySelector('#list li').remove();
    });
    // Marked green by a box over it, on the system's own layer.
    await waitFor(async () => (await boxOver(tab, '#fresh'))?.background === 'rgba(0, 255, 0, 0.2)');
    assert.equal((await boxOver(tab, '#fresh')).outline, 'rgba(0, 255, 0, 0.8) solid 2px');
    assert.equal(await tab.evaluate(() => document.getElementById('fresh').hasAttribute('style')), false);
    const history = await tab.evaluate(() => window.__korvane_mutations.getHistory());
    assert.deepEqual(history.map((r) => r.mutation_type), ['added', 'removed'], JSON.stringify(history));
    assert.deepEqual(history[0].target, { selector: 'html > body', tag: 'body' });
    assert.deepEqual(history[0].added, [{ selector: '#fresh', tag: 'div', id: 'fresh', html: '<div id="fresh">new</div>' }]);
    // Removed while highlighted: the HTML is the page's own.
    assert.deepEqual(history[1].removed, [{ tag: 'li', id: 'gone', html: '<li id="gone">one</li>' }]);
    await waitFor(async () => (await boxOver(tab, '#fresh')) === null);
    // The highlight and its undoing recorded nothing.
    assert.equal((await tab.evaluate(() => window.__korvane_mutations.getHistory())).length, 2);
    await waitFor(() => events(server.messages, 'mutations').some((e) => e.added?.[0]?.id === 'fresh'));
  });

  await t.test('highlights never write to the page: its transitions, styles and an editor\'s HTML stay its own', async () => {
    const got = await tab.evaluate(async () => {
      const m = window.__korvane_mutations;
      m.config.highlightDuration = 300;
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // A menu that animates by its own transition, and a rich-text editor.
      document.body.insertAdjacentHTML('beforeend',
        '<div id="menu" style="transition: opacity 0.5s; opacity: 1;">Menu</div>' +
        '<div id="editor" contenteditable="true"><p>First</p></div>');
      await frames();
      m.clear();
      // The page's own view of every write to a style attribute.
      window.styleWrites = [];
      new MutationObserver((list) => {
        for (const r of list) window.styleWrites.push(r.target.id || r.target.tagName);
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['style'] });
      const menu = document.getElementById('menu');
      menu.className = 'open';
      const editor = document.getElementById('editor');
      const block = document.createElement('p');
      block.textContent = 'Second';
      editor.appendChild(block);
      document.getElementById('box').className = 'one';
      document.getElementById('box2').style.backgroundColor = 'rgb(9, 9, 9)';  // the page's own change
      await frames();
      return {
        boxes: document.querySelectorAll('#__korvane-mutation-highlights > div').length,
        saved: editor.innerHTML,  // what an autosave stores while the highlight shows
        menu: menu.getAttribute('style'),
      };
    });
    assert.ok(got.boxes >= 4, `${got.boxes} highlight boxes`);
    assert.equal(got.saved, '<p>First</p><p>Second</p>');
    assert.equal(got.menu, 'transition: opacity 0.5s; opacity: 1;');
    assert.ok(await boxOver(tab, '#menu'), 'the changed menu is not highlighted');
    await waitFor(() => tab.evaluate(() => document.querySelectorAll('#__korvane-mutation-highlights > div').length === 0));
    const after = await tab.evaluate(() => ({
      writes: window.styleWrites,
      styles: ['menu', 'box', 'box2', 'editor'].map((id) => document.getElementById(id).getAttribute('style')),
      modified: window.__korvane_mutations.getModified()
        .map((r) => [r.target.selector, r.attribute.name, r.attribute.old_value, r.attribute.new_value]),
    }));
    assert.deepEqual(after.writes, ['box2']);
    assert.deepEqual(after.styles,
      ['transition: opacity 0.5s; opacity: 1;', 'background-color: rgb(1, 2, 3);', 'background-color: rgb(9, 9, 9);', null]);
    assert.deepEqual(after.modified, [
      ['#menu', 'class', null, 'open'],
      ['#box', 'class', null, 'one'],
      ['#box2', 'style', 'background-color: rgb(4, 5, 6);', 'background-color: rgb(9, 9, 9);'],
    ]);
  });

  await t.test('a password field shown as text, and fields for passwords or one-time codes, stay secret', async () => {
    await tab.evaluate(() => {
      window.__korvane_interactions.clear();
      window.__korvane_mutations.clear();
      document.body.insertAdjacentHTML('beforeend', '<input id="pin" type="password">' +
        '<input id="otp" autocomplete="one-time-code"><input id="fresh-password" autocomplete="section-a new-password">');
    });
    await tab.type('#pin', 'ab');
    // The page's "show password" toggle, then more typing in clear sight.
    await tab.evaluate(() => { document.getElementById('pin').type = 'text'; });
    await tab.type('#pin', 'cd');
    await tab.type('#otp', '123456');
    await tab.type('#fresh-password', 'xyz');
    // Careless page code mirrors the shown value and moves the field.
    await tab.evaluate(() => {
      const pin = document.getElementById('pin');
      pin.setAttribute('value', pin.value);
      const wrap = document.createElement('div');
      wrap.id = 'wrap';
      wrap.appendChild(pin);
      document.body.appendChild(wrap);
    });
    const ids = ['#pin', '#otp', '#fresh-password'];
    await waitFor(() => tab.evaluate((list) => list.every((id) => window.__korvane_interactions.getHistory(500)
      .some((r) => r.event_type === 'input' && r.target.selector === id)), ids));
    await waitFor(() => tab.evaluate(() => window.__korvane_mutations.getAdded().some((r) => r.added[0].id === 'wrap')));
    const got = await tab.evaluate((list) => ({
      keys: window.__korvane_interactions.getHistory(500).filter((r) => r.event_type === 'keydown' && list.includes(r.target.selector)),
      inputs: window.__korvane_interactions.getHistory(500).filter((r) => r.event_type === 'input' && list.includes(r.target.selector)),
      mutations: window.__korvane_mutations.getHistory(),
    }), ids);
    assert.equal(got.keys.length, 13);
    assert.ok(got.keys.every((r) => !('key' in r)), JSON.stringify(got.keys));
    assert.deepEqual(got.inputs.map((r) => r.value), ['', '', '']);
    const text = JSON.stringify(got);
    for (const typed of ['abcd', '123456', 'xyz']) assert.ok(!text.includes(typed), `${typed} was recorded: ${text}`);
    const value = got.mutations.find((r) => r.mutation_type === 'attributes' && r.attribute.name === 'value');
    assert.deepEqual(value.attribute, { name: 'value', old_value: '', new_value: '' });
    assert.equal(got.mutations.find((r) => r.mutation_type === 'added' && r.added[0].id === 'wrap').added[0].html,
      '<div id="wrap"><input id="pin" type="text" value=""></div>');
  });

  await t.test('records read only what they keep, and keep what they did', async () => {
    // The bounded reads give what outerHTML and innerText give.
    const reads = await tab.evaluate(() => {
      document.body.insertAdjacentHTML('beforeend', `<section id="reads">
        <div><button>  Go  </button></div>
        <div><p>Hello <b>big</b>   world</p><p>Next</p></div>
        <div><ul><li>one</li>\n<li>two</li></ul><h2>Title</h2></div>
        <div><table><tr><td>1</td><td>Item</td></tr>\n<tr><td>2</td> <td>Next</td></tr></table></div>
        <div>Visible<span style="display:none">hidden</span> text<br>line <script>var a = 1 < 2;</script></div>
        <div>${'long text '.repeat(40)}</div>
        <div><p data-x='a"b&amp;c&lt;d>' title="n&nbsp;b">t &amp; &lt;x&gt; &nbsp; q</p><!-- note -->` +
        `<template><b>tpl</b></template><img src="a.png" alt=""><svg viewBox="0 0 4 4"><circle r="1"/></svg></div>
      </section>`);
      const u = window.__korvane_utils;
      return Array.from(document.querySelectorAll('#reads > div')).map((el) => ({
        text: [u.renderedTextStart(el, 100), el.innerText.trim().substring(0, 100)],
        html: [u.htmlStart(el, 100000), el.outerHTML],
        cut: [u.htmlStart(el, 57), el.outerHTML.substring(0, 57)],
        start: [u.textContentStart(el, 20), el.textContent.substring(0, 20)],
      }));
    });
    for (const r of reads) {
      assert.equal(r.text[0], r.text[1]);
      assert.equal(r.html[0], r.html[1]);
      assert.equal(r.cut[0], r.cut[1]);
      assert.equal(r.start[0], r.start[1]);
    }

    // A batch of rows added to a long table: selectors by place, the HTML
    // snippets, and, past what the history and the queue keep, only counts.
    const got = await tab.evaluate(async () => {
      const m = window.__korvane_mutations;
      document.body.insertAdjacentHTML('beforeend', '<table id="big"><tbody></tbody></table>');
      const body = document.querySelector('#big tbody');
      for (let i = 0; i < 2000; i++) body.insertAdjacentHTML('beforeend', `<tr><td>${i}</td></tr>`);
      await new Promise((r) => setTimeout(r, 0));
      m.clear();
      const before = m.getQueueStats();
      for (let i = 2000; i < 2300; i++) {
        const tr = document.createElement('tr');
        tr.innerHTML = `<td class="c">${i}</td>`;
        body.appendChild(tr);
      }
      // The observer's turn comes first; no timer (a send) runs in between.
      await Promise.resolve();
      const history = m.getHistory(1000);
      return { count: history.length, first: history[0], last: history.at(-1), before, after: m.getQueueStats() };
    });
    assert.equal(got.count, 200);
    assert.deepEqual(got.first.target, { selector: 'html > body > table > tbody', tag: 'tbody' });
    assert.deepEqual(got.first.added, [{ selector: 'html > body > table > tbody > tr:nth-of-type(2101)', tag: 'tr',
      html: '<tr><td class="c">2100</td></tr>' }]);
    assert.equal(got.last.added[0].selector, 'html > body > table > tbody > tr:nth-of-type(2300)');
    // 300 records: the queue keeps at most 200 and counts the rest as dropped.
    assert.equal((got.after.queued + got.after.dropped) - (got.before.queued + got.before.dropped), 300);
    assert.ok(got.after.queued <= 200);
  });

  await t.test('masks passwords in attribute records and added HTML', async () => {
    await tab.evaluate(() => window.__korvane_mutations.clear());
    await tab.click('#reflect');
    await tab.waitForFunction(() => window.__korvane_mutations.getAdded().length > 0);
    const history = await tab.evaluate(() => window.__korvane_mutations.getHistory());
    assert.ok(!JSON.stringify(history).includes(PASSWORD), JSON.stringify(history));
    const value = history.find((r) => r.mutation_type === 'attributes' && r.attribute.name === 'value');
    assert.deepEqual(value.attribute, { name: 'value', old_value: '', new_value: '' });
    assert.match(history.find((r) => r.mutation_type === 'added').added[0].html, /<input type="password" name="copy" value="">/);
  });

  await t.test('pause stops recording and resume starts it again', async () => {
    const got = await tab.evaluate(async () => {
      const m = window.__korvane_mutations;
      const tick = () => new Promise((r) => setTimeout(r, 50));
      m.clear();
      m.pause();
      document.body.appendChild(document.createElement('section'));
      await tick();
      const paused = m.getHistory().length;
      m.resume();
      document.body.appendChild(document.createElement('article'));
      await tick();
      return { paused, after: m.getHistory().map((r) => r.added[0].tag) };
    });
    assert.deepEqual(got, { paused: 0, after: ['article'] });
  });

  await t.test('a page that never stops changing keeps a bounded queue', async () => {
    await tab.goto(`${server.url}/clock`);
    await tab.waitForFunction(() => window.__korvane_mutations.getQueueStats().dropped > 1000, null, { timeout: 30000 });
    const got = await tab.evaluate(() => ({
      stats: window.__korvane_mutations.getQueueStats(),
      history: window.__korvane_mutations.getHistory(1000).length,
    }));
    assert.ok(got.stats.queued <= 200, JSON.stringify(got));
    assert.ok(got.history <= 200, JSON.stringify(got));
  });
});


test('interactions and mutations reach proxylog and currentpage through a real proxy', { timeout: 120000 }, async (t) => {
  const app = await startServer(t, { inline: false });
  const client = await serve(t);
  const started = await call(client, 'proxy', { action: 'start', id: 'web', target_url: app.url, port: 0 });
  const port = Number(started.listen_addr.split(':').pop());

  const context = await launchBrowser(t);
  const tab = await context.newPage();
  await tab.goto(`http://localhost:${port}/`);
  await tab.waitForFunction(() => window.__korvane_core?.isConnected());

  await tab.click('#name');
  await tab.type('#name', 'hello');
  await tab.type('#secret', PASSWORD);
  await tab.click('#show');
  await tab.type('#secret', SHOWN);
  // The message panel's own typing is not the page's.
  await tab.click('#__korvane-indicator button');
  await tab.type('#__korvane-message', DRAFT);
  await tab.evaluate(() => window.__korvane_indicator.togglePanel(false));
  await tab.click('#reflect');
  await tab.click('#go');

  const entries = async (types) => (await call(client, 'proxylog', { proxy_id: 'web', types, limit: 1000 })).entries ?? [];
  // The input record is written 300 ms after the last key in its field, so it can come in a later batch than the click.
  await waitFor(async () => {
    const list = (await entries(['interaction'])).map((e) => e.data);
    return list.some((e) => e.event_type === 'click' && e.target.selector === '#go')
      && list.some((e) => e.event_type === 'input' && e.target.selector === '#name' && e.value === 'hello');
  }, 20000);
  await waitFor(async () => (await entries(['mutation'])).some((e) => e.data.mutation_type === 'added'), 20000);
  const interactions = (await entries(['interaction'])).map((e) => e.data);
  const mutations = (await entries(['mutation'])).map((e) => e.data);

  const click = interactions.find((e) => e.event_type === 'click' && e.target.selector === '#go');
  assert.deepEqual(click.target.classes, ['btn', 'primary', 'extra', 'four', 'five']);
  assert.equal(click.target.tag, 'button');
  assert.equal(click.target.text, 'Go');
  assert.deepEqual(click.target.attributes, { type: 'submit' });
  assert.ok(click.position.client_x > 0 && click.position.page_y > 0, JSON.stringify(click.position));
  assert.match(click.url, new RegExp(`^http://localhost:${port}/`));
  const typed = interactions.filter((e) => e.event_type === 'keydown' && e.target.selector === '#name');
  assert.deepEqual(typed.map((e) => e.key.key).join(''), 'hello');
  assert.equal(typed[0].key.code, 'KeyH');
  assert.ok(interactions.some((e) => e.event_type === 'input' && e.target.selector === '#name' && e.value === 'hello'));
  const secretKeys = interactions.filter((e) => e.target.selector === '#secret' && e.event_type === 'keydown');
  assert.equal(secretKeys.length, PASSWORD.length + SHOWN.length);
  assert.ok(secretKeys.every((e) => !e.key), JSON.stringify(secretKeys));
  assert.deepEqual(interactions.filter((e) => e.target.selector.includes('__korvane')), []);

  const added = mutations.find((e) => e.mutation_type === 'added');
  assert.equal(added.added[0].tag, 'div');
  assert.match(added.added[0].html, /value=""/);
  const changed = mutations.find((e) => e.mutation_type === 'attributes' && e.attribute.name === 'value');
  assert.deepEqual(changed.target, { selector: '#secret', tag: 'input', id: 'secret' });

  const listed = await call(client, 'currentpage', { proxy_id: 'web' });
  const [session] = listed.sessions;
  const detailed = (await call(client, 'currentpage', { proxy_id: 'web', action: 'get', session_id: session.id })).session;
  assert.ok(detailed.interaction_count >= interactions.length, `${detailed.interaction_count} < ${interactions.length}`);
  assert.ok(detailed.interactions.some((e) => e.event_type === 'click' && e.target.selector === '#go'));
  assert.ok(detailed.mutation_count >= 2);
  assert.ok(detailed.mutations.some((e) => e.mutation_type === 'added'));

  // The password typed, hidden or shown, is in no record the proxy keeps;
  // nor is the panel's draft.
  const everything = JSON.stringify(await call(client, 'proxylog', { proxy_id: 'web', limit: 1000 })) + JSON.stringify(detailed);
  assert.ok(!everything.includes(PASSWORD), 'the password reached the proxy');
  assert.ok(!everything.includes(SHOWN), 'the shown password reached the proxy');
  assert.ok(!everything.includes(DRAFT), 'the panel draft reached the proxy');

  await call(client, 'proxy', { action: 'stop', id: 'web' });
});
