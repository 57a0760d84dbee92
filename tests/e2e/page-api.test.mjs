// The page API object window.__korvane in a real browser. A small HTTP server
// serves two fixture pages whose modules are wrapped as the bundle wraps
// them: a full one (every page module of the bundle, with the screenshot
// library served from the installed npm package) and a bare one
// (core and api only, no screenshot library). Its own WebSocket endpoint on
// the metrics path stands in for the proxy and records what the pages send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { WebSocketServer } from 'ws';
import { launchBrowser, waitFor } from './helpers.mjs';

const ROOT = resolve(import.meta.dirname, '../..');
const JS = resolve(ROOT, 'internal/proxy/scripts/js');
const LIBRARY = resolve(ROOT, 'node_modules/html2canvas-pro/dist/html2canvas-pro.min.js');

// Bundle order and labels; each entry also names the global it publishes.
const MODULES = [
  ['core', 'Core module', '__korvane_core'],
  ['utils', 'Utils module', '__korvane_utils'],
  ['overlay', 'Overlay module', '__korvane_overlay'],
  ['inspection', 'Inspection module', '__korvane_inspection'],
  ['tree', 'Tree module', '__korvane_tree'],
  ['visual', 'Visual module', '__korvane_visual'],
  ['layout', 'Layout module', '__korvane_layout'],
  ['interactive', 'Interactive module', '__korvane_interactive'],
  ['capture', 'Capture module', '__korvane_capture'],
  ['accessibility', 'Accessibility module', '__korvane_accessibility'],
  ['audit', 'Audit module', '__korvane_audit'],
  ['interaction', 'Interaction tracking module', '__korvane_interactions'],
  ['mutation', 'Mutation tracking module', '__korvane_mutations'],
  ['toast', 'Toast notification module', '__korvane_toast'],
  ['voice', 'Voice transcription module', '__korvane_voice'],
  ['sketch', 'Sketch mode module', '__korvane_sketch'],
  ['indicator', 'Floating indicator module', '__korvane_indicator'],
  ['api', 'API assembly module', '__korvane'],
];
const ALL = MODULES.map(([name]) => name);

// The list above and the module files are one set: a module missing from
// either fails here instead of leaving the full page a smaller bundle.
test('the fixture bundles every page module', () => {
  const files = readdirSync(JS).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3));
  assert.deepEqual([...files].sort(), [...ALL].sort());
});

function bundle(names) {
  const parts = MODULES.filter(([name]) => names.includes(name))
    .map(([name, label]) => `  // ${label}\n${readFileSync(resolve(JS, `${name}.js`), 'utf8').trim()}`);
  return `<script>\n(function() {\n  'use strict';\n\n${parts.join('\n\n')}\n})();\n</script>`;
}

// The status is read by the first page script after the bundle, before the
// socket can have opened.
const page = (head) => `<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>API fixture</title>
${head}
<script>window.statusAtLoad = window.__korvane.getStatus();</script>
</head>
<body style="margin: 0">
<div id="header" style="width: 120px; height: 40px; background: rgb(200, 30, 30)">Header</div>
<p>fixture</p>
</body>
</html>
`;

const FULL = page(`<script src="/lib/html2canvas-pro.min.js"></script>\n${bundle(ALL)}`);
const BARE = page(bundle(['core', 'api']));

// Members of window.__korvane by the module they come from; null for the
// api module's own.
const TABLE = {
  null: ['log', 'debug', 'info', 'warn', 'error', 'inspect', 'diagnoseLayout', 'isConnected', 'getStatus', 'screenshot', 'toast'],
  inspection: ['getElementInfo', 'getPosition', 'getComputed', 'getBox', 'getLayout', 'getContainer', 'getStacking', 'getTransform', 'getOverflow'],
  tree: ['walkChildren', 'walkParents', 'findAncestor'],
  visual: ['isVisible', 'isInViewport', 'checkOverlap'],
  layout: ['findOverflows', 'findStackingContexts', 'findOffscreen'],
  overlay: ['highlight', 'removeHighlight', 'clearAllOverlays'],
  interactive: ['selectElement', 'waitForElement', 'ask', 'measureBetween'],
  capture: ['captureDOM', 'captureStyles', 'captureState', 'captureNetwork'],
  accessibility: ['getA11yInfo', 'getContrast', 'getTabOrder', 'getScreenReaderText', 'auditAccessibility'],
  audit: ['auditDOMComplexity', 'auditCSS', 'auditSecurity', 'auditPageQuality'],
};
// Sub-objects: API member -> module function.
const SUB_OBJECTS = {
  indicator: { module: 'indicator', members: { show: 'show', hide: 'hide', toggle: 'toggle', togglePanel: 'togglePanel', destroy: 'destroy' } },
  sketch: {
    module: 'sketch',
    members: {
      open: 'init', close: 'close', toggle: 'toggle', save: 'saveAndSend', toJSON: 'toJSON', fromJSON: 'fromJSON',
      toDataURL: 'toDataURL', setTool: 'setTool', undo: 'undo', redo: 'redo', clear: 'clearAll',
    },
  },
  voice: {
    module: 'voice',
    members: Object.fromEntries(['init', 'start', 'stop', 'toggle', 'setMode', 'getStatus', 'configure', 'isSupported'].map((n) => [n, n])),
  },
};
const globalOf = Object.fromEntries(MODULES.map(([name, , global]) => [name, global]));

async function startPageServer(t) {
  const messages = [];
  const server = http.createServer((req, res) => {
    const pages = { '/full': FULL, '/bare': BARE };
    if (pages[req.url]) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(pages[req.url]);
    }
    if (req.url === '/lib/html2canvas-pro.min.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(readFileSync(LIBRARY));
    }
    res.writeHead(404);
    res.end();
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (req.url !== '/__korvane_metrics') return socket.destroy();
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
  const url = `http://127.0.0.1:${server.address().port}`;
  // The first message from the page at path that matches.
  const message = async (path, match) => {
    let found;
    await waitFor(() => {
      found = messages.find((m) => m.url === url + path && match(m));
      return found !== undefined;
    });
    return found;
  };
  return { url, message };
}

async function openPage(context, url) {
  const tab = await context.newPage();
  const consoleLines = [];
  const errors = [];
  tab.on('console', (m) => consoleLines.push({ type: m.type(), text: m.text() }));
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.goto(url);
  return { tab, consoleLines, errors };
}

test('page API object in a browser', { timeout: 90000 }, async (t) => {
  const server = await startPageServer(t);
  const context = await launchBrowser(t);
  const full = await openPage(context, server.url + '/full');
  const bare = await openPage(context, server.url + '/bare');
  const { tab } = full;

  await t.test('loads without errors and announces itself', async () => {
    for (const p of [full, bare]) {
      assert.deepEqual(p.errors, []);
      const lines = p.consoleLines.map((l) => l.text);
      const at = lines.indexOf('[Korvane] API available at window.__korvane');
      assert.ok(at >= 0, lines.join('\n'));
      assert.equal(lines[at + 1], '[Korvane] Usage:');
      const usage = lines.slice(at + 2, at + 9);
      assert.equal(usage.length, 7);
      for (const [i, call] of ['log(', 'screenshot(', 'interactions.getLastClickContext()', 'mutations.highlightRecent(5000)',
        'indicator.toggle()', 'sketch.open()', 'toast.success('].entries()) {
        assert.ok(usage[i].startsWith('  __korvane.' + call), usage[i]);
      }
    }
  });

  await t.test('carries the members of every module on the page', async () => {
    // Runs in the page: the members that are missing or are not the module's.
    const shape = ({ table, subObjects, globals }) => {
      const api = window.__korvane;
      const out = [];
      for (const [mod, names] of Object.entries(table)) {
        const source = mod === 'null' ? null : window[globals[mod]];
        for (const name of names) {
          if (name === 'toast') continue;
          if (typeof api[name] !== 'function') out.push(`${name} is ${typeof api[name]}`);
          else if (source && api[name] !== source[name]) out.push(`${name} is not the ${mod} module's function`);
        }
      }
      for (const [member, { module, members }] of Object.entries(subObjects)) {
        const source = window[globals[module]];
        for (const [name, fn] of Object.entries(members)) {
          const got = api[member]?.[name];
          if (typeof got !== 'function') out.push(`${member}.${name} is ${typeof got}`);
          else if (source && got !== source[fn]) out.push(`${member}.${name} is not ${module}.${fn}`);
        }
      }
      for (const [member, global] of [['interactions', globals.interaction], ['mutations', globals.mutation], ['toast', globals.toast]]) {
        if (window[global] && api[member] !== window[global]) out.push(`${member} is not ${global}`);
      }
      return out;
    };
    for (const p of [full, bare]) {
      assert.deepEqual(await p.tab.evaluate(shape, { table: TABLE, subObjects: SUB_OBJECTS, globals: globalOf }), []);
    }
  });

  await t.test('stands in for absent modules with error answers', async () => {
    const answers = await bare.tab.evaluate(async () => {
      const k = window.__korvane;
      const rejected = await k.waitForElement('#header').then(() => 'resolved', (e) => e.message);
      return {
        a11y: k.getA11yInfo('#header'),
        history: k.interactions.getHistory(),
        added: k.mutations.getAdded(),
        open: k.sketch.open(),
        inspect: k.inspect('#missing'),
        layout: k.diagnoseLayout('#header'),
        rejected,
      };
    });
    assert.deepEqual(answers, {
      a11y: { error: 'accessibility module not available' },
      history: { error: 'interaction tracking module not available' },
      added: { error: 'mutation tracking module not available' },
      open: { error: 'sketch module not available' },
      inspect: { error: 'utils module not available' },
      layout: {
        overflows: { error: 'layout module not available' },
        stackingContexts: { error: 'layout module not available' },
        offscreen: { error: 'layout module not available' },
        element: { error: 'utils module not available' },
      },
      rejected: 'interactive module not available',
    });
  });

  await t.test('reports the connection state', async () => {
    for (const p of [full, bare]) {
      assert.equal(await p.tab.evaluate(() => window.statusAtLoad), 'connecting');
      await waitFor(() => p.tab.evaluate(() => window.__korvane.getStatus() === 'connected'));
      assert.equal(await p.tab.evaluate(() => window.__korvane.isConnected()), true);
    }
  });

  await t.test('sends custom logs', async () => {
    const cases = [
      { call: () => window.__korvane.log('x'), level: 'info', message: 'x', data: {} },
      { call: () => window.__korvane.warn('careful', { a: 1 }), level: 'warn', message: 'careful', data: { a: 1 } },
      { call: () => window.__korvane.log(42, 'debug', null), level: 'debug', message: '42', data: {} },
      { call: () => window.__korvane.error(Object.create(null)), level: 'error', message: '[object Object]', data: {} },
    ];
    for (const c of cases) await tab.evaluate(c.call);
    for (const c of cases) {
      const m = await server.message('/full', (m) => m.type === 'custom_log' && m.data.message === c.message);
      const { timestamp, ...rest } = m.data;
      assert.deepEqual(rest, { level: c.level, message: c.message, data: c.data });
      assert.ok(Math.abs(timestamp - Date.now()) < 60000, `timestamp ${timestamp}`);
    }
  });

  await t.test('inspects elements', async () => {
    assert.deepEqual(await tab.evaluate(() => window.__korvane.inspect('#missing')), { error: 'Element not found' });
    const inspected = await tab.evaluate(() => {
      const r = window.__korvane.inspect('#header');
      return { keys: Object.keys(r), facts: [r.info.tag, r.position.rect.width, r.visibility.visible, r.viewport.fullyVisible] };
    });
    assert.deepEqual(inspected, {
      keys: ['info', 'position', 'box', 'layout', 'stacking', 'container', 'visibility', 'viewport'],
      facts: ['div', 120, true, true],
    });
    const diag = await tab.evaluate(() => JSON.parse(JSON.stringify(window.__korvane.diagnoseLayout('#header'))));
    assert.deepEqual(Object.keys(diag), ['overflows', 'stackingContexts', 'offscreen', 'element']);
    assert.equal(diag.element.selector, '#header');
  });

  await t.test('takes screenshots', async () => {
    const shot = await tab.evaluate(() => window.__korvane.screenshot('#header'));
    assert.match(shot.name, /^screenshot_\d+$/);
    assert.equal(shot.selector, '#header');
    assert.equal(shot.width, 120);
    assert.equal(shot.height, 40);
    const sent = await server.message('/full', (m) => m.type === 'screenshot' && m.data.name === shot.name);
    const { data, timestamp, ...rest } = sent.data;
    assert.deepEqual(rest, { name: shot.name, width: 120, height: 40, format: 'png', selector: '#header' });
    assert.equal(typeof timestamp, 'number');
    assert.match(data, /^data:image\/png;base64,/);
    const png = Buffer.from(data.slice(data.indexOf(',') + 1), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), 120);

    const named = await tab.evaluate(() => window.__korvane.screenshot('home'));
    assert.equal(named.name, 'home');
    assert.equal(named.selector, 'body');

    const failures = await tab.evaluate(() => Promise.all([['#x', '#nope'], ['x', '##'], ['.none']].map(
      (args) => window.__korvane.screenshot(...args).then(() => 'resolved', (e) => e.message))));
    assert.equal(failures[0], 'Element not found: #nope');
    assert.match(failures[1], /^Invalid selector: ## - .*'##'/);
    assert.equal(failures[2], 'Element not found: .none');

    assert.equal(await bare.tab.evaluate(() => window.__korvane.screenshot().then(() => 'resolved', (e) => e.message)),
      'html2canvas not loaded');
  });

  await t.test('stands in for the toast module when it is missing', async () => {
    const before = bare.consoleLines.length;
    const returned = await bare.tab.evaluate(() => {
      const toast = window.__korvane.toast;
      const out = ['show', 'success', 'error', 'warning', 'info', 'dismiss', 'dismissAll', 'configure'].map((n) => typeof toast[n]('hi'));
      return { out, container: document.getElementById('__korvane-toast-container') !== null };
    });
    assert.deepEqual(returned, { out: Array(8).fill('undefined'), container: false });
    await waitFor(() => bare.consoleLines.length >= before + 5);
    assert.deepEqual(bare.consoleLines.slice(before), Array(5).fill({ type: 'warning', text: 'Toast not initialized' }));
  });
});
