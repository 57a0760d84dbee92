// The accessibility and audit page modules in a real browser. A small HTTP
// server serves fixture pages with the modules inlined before </head> as the
// bundle wraps them. axe-core, from the installed npm package, is the oracle
// for the accessibility findings and the contrast ratios on a page with
// known faults; a table of small pages gives the quality and security
// messages expected. Last, through `zelk serve`, its daemon and a real
// proxy: what `proxy exec describe` says each function returns is what it
// returns in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { callTool as call, launchBrowser, serveMCP as serve, startProxy } from './helpers.mjs';

const ROOT = resolve(import.meta.dirname, '../..');
const JS = resolve(ROOT, 'internal/proxy/scripts/js');
const FIXTURES = resolve(import.meta.dirname, 'fixtures/pages');
const AXE = resolve(ROOT, 'node_modules/axe-core/axe.min.js');

const MODULES = [
  ['core', 'Core module'],
  ['utils', 'Utils module'],
  ['accessibility', 'Accessibility module'],
  ['audit', 'Audit module'],
];
const BUNDLE = "<script>\n(function() {\n  'use strict';\n\n" +
  MODULES.map(([name, label]) => `  // ${label}\n${readFileSync(resolve(JS, `${name}.js`), 'utf8').trim()}`).join('\n\n') +
  '\n})();\n</script>\n';

const withBundle = (html) => html.includes('</head>') ? html.replace('</head>', `${BUNDLE}</head>`) : BUNDLE + html;

// Small pages for the quality and security audits, each with the issues
// (type and message) they must give.
const QUALITY_PAGES = {
  '/bare': {
    html: '<!doctype html><html><head><title> </title></head><body><p>x</p></body></html>',
    quality: [
      ['missing-viewport', 'warning', 'Missing viewport meta tag'],
      ['missing-description', 'info', 'Missing meta description'],
      ['missing-h1', 'warning', 'Page missing H1 heading'],
      ['missing-lang', 'warning', 'HTML element missing lang attribute'],
      ['missing-title', 'error', 'Page missing or empty title'],
    ],
    security: [],
  },
  '/complete': {
    html: '<!doctype html><html lang="en"><head><meta name="viewport" content="width=device-width">' +
      '<meta name="description" content="d"><title>Complete</title></head><body><h1>One</h1>' +
      '<a href="/x" target="_blank" rel="noopener noreferrer">new window</a>' +
      '<input type="password" autocomplete="current-password"></body></html>',
    quality: [],
    security: [],
  },
  '/two-headings': {
    html: '<!doctype html><html lang="en"><head><meta name="viewport" content="width=device-width">' +
      '<meta name="description" content="d"><title>Two</title></head><body><h1>One</h1><h1>Two</h1></body></html>',
    quality: [['multiple-h1', 'info', 'Multiple H1 headings found']],
    security: [],
  },
  // Served over http: the http script is not mixed content here.
  '/insecure': {
    html: '<!doctype html><html lang="en"><head><meta name="viewport" content="width=device-width">' +
      '<meta name="description" content="d"><title>Insecure</title>' +
      '<script src="http://127.0.0.1:9/never.js" async></script></head><body><h1>Forms</h1>' +
      '<form action="http://example.invalid/login"><input type="password"></form>' +
      '<form action="HTTP://example.invalid/other"><input type="password" autocomplete="on"></form>' +
      '<input type="password" autocomplete="off">' +
      '<a href="/a" target="_blank">one</a><a href="/b" target="_blank" rel="noreferrer">two</a></body></html>',
    quality: [],
    security: [
      ['insecure-form', 'error', 'Forms with insecure (HTTP) action URLs', 2],
      ['missing-noopener', 'warning', 'Links with target="_blank" missing rel="noopener"', 2],
      ['password-autocomplete', 'warning', 'Password fields with autocomplete enabled', 2],
    ],
  },
};

const CSS_PAGE = '<!doctype html><html><head><title>CSS</title><style>' +
  Array.from({ length: 6 }, (_, i) => `.r${i} { color: red !important; }`).join('\n') +
  '\n@media screen { .m { margin: 0 !important; } }</style></head><body>' +
  Array.from({ length: 11 }, (_, i) => `<p style="margin: ${i}px">${i}</p>`).join('') +
  '<div id="a"><div id="a"><span id="a"><b id="b">deep</b></span></div></div></body></html>';

async function startPageServer(t, { inline = true } = {}) {
  const server = http.createServer((req, res) => {
    let html = null;
    if (req.url === '/a11y') html = readFileSync(resolve(FIXTURES, 'a11y-faults.html'), 'utf8');
    else if (req.url === '/css') html = CSS_PAGE;
    else if (QUALITY_PAGES[req.url]) html = QUALITY_PAGES[req.url].html;
    else if (req.url === '/tabs') html = TAB_PAGE;
    else if (req.url === '/clean') html = CLEAN_PAGE;
    if (html === null) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(inline ? withBundle(html) : html);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(async () => {
    server.closeAllConnections();
    await new Promise((res) => server.close(res));
  });
  return `http://127.0.0.1:${server.address().port}`;
}

// A page without faults of any audit's kind.
const CLEAN_PAGE = '<!doctype html><html lang="en"><head><meta charset="utf-8">' +
  '<meta name="viewport" content="width=device-width"><meta name="description" content="d"><title>Clean</title>' +
  '<style>p { margin: 0; }</style></head><body><h1>Clean</h1><p><a id="home" href="/">Home</a></p>' +
  '<label for="q">Search</label> <input id="q" type="search"> <button id="go">Go</button></body></html>';

const TAB_PAGE = `<!doctype html><html lang="en"><head><title>Tabs</title></head><body>
<a id="link" href="/x">Link</a>
<button id="two" tabindex="2">Two</button>
<a id="skipped" href="/y" tabindex="-1">Not in the order</a>
<input id="field" aria-label="Field">
<button id="one" tabindex="1">One</button>
<button id="disabled" disabled>Off</button>
<div id="div" tabindex="0">Div</div>
<input type="hidden" value="x">
<span id="hidden-span" tabindex="0" style="display: none">Hidden</span>
<button id="menu" aria-expanded="false" aria-describedby="menu-help" aria-label="Menu">≡</button>
<p id="menu-help"> Opens the main menu </p>
<div id="check" role="checkbox" aria-checked="true" aria-disabled="true">Remember me</div>
</body></html>`;

test('accessibility and audit modules', { timeout: 120000 }, async (t) => {
  const base = await startPageServer(t);
  const context = await launchBrowser(t);
  const tab = context.pages()[0] ?? await context.newPage();

  await t.test('agrees with axe-core on a page with known faults', async () => {
    await tab.goto(`${base}/a11y`);
    await tab.addScriptTag({ path: AXE });
    const ours = await tab.evaluate(() => {
      const audit = window.__korvane_accessibility.auditAccessibility();
      return audit.issues.map((i) => [i.type, i.selector]);
    });
    const axe = await tab.evaluate(async () => {
      const r = await window.axe.run(document, {
        runOnly: { type: 'rule', values: ['image-alt', 'label', 'button-name', 'color-contrast'] },
        resultTypes: ['violations'],
      });
      const out = {};
      for (const v of r.violations) {
        out[v.id] = v.nodes.map((n) => ({ target: n.target[0], ratio: n.any[0]?.data?.contrastRatio }));
      }
      return out;
    });
    const targets = (rule) => (axe[rule] ?? []).map((n) => n.target).sort();
    const ofType = (type) => ours.filter(([t]) => t === type).map(([, s]) => s).sort();

    assert.deepEqual(ofType('missing-alt'), targets('image-alt'));
    assert.deepEqual(ofType('missing-alt'), ['#no-alt']);  // alt="" marks #decorative as decorative
    assert.deepEqual(ofType('missing-label'), targets('label'));
    assert.deepEqual(ofType('missing-label'), ['#unlabelled']);
    // axe names role="button" elements in its own rule (aria-command-name);
    // the audit puts them with the buttons.
    assert.deepEqual(ofType('missing-button-label'), ['#fake-button', '#unnamed']);
    assert.deepEqual(targets('button-name'), ['#unnamed']);

    // Every text axe finds too faint, with its ratio; the element form of
    // getContrast gives the same ratio and fails AA for each.
    const faint = axe['color-contrast'] ?? [];
    assert.deepEqual(faint.map((n) => n.target).sort(),
      ['#low-in-panel', '#low-oklch', '#low-on-dark', '#low-rgb', '#translucent']);
    for (const { target, ratio } of faint) {
      const got = await tab.evaluate((s) => window.__korvane_accessibility.getContrast(s), target);
      assert.ok(Math.abs(got.ratio - ratio) <= 0.05, `${target}: ${got.ratio} against axe-core's ${ratio}`);
      assert.equal(got.passesAA, false, target);
    }
    const good = await tab.evaluate(() => window.__korvane_accessibility.getContrast('#good'));
    assert.deepEqual(good, { ratio: 21, passesAA: true, passesAALarge: true, passesAAA: true, passesAAALarge: true,
      foreground: 'rgb(0, 0, 0)', background: 'rgb(255, 255, 255)' });
  });

  await t.test('computes the contrast of any CSS colour, or says it cannot', async () => {
    const cases = [
      // foreground, background, ratio (or error)
      ['rgb(0, 0, 0)', 'rgb(255, 255, 255)', 21],
      ['rgb(255, 255, 255)', 'rgb(0, 0, 0)', 21],
      ['rgb(10, 20, 30)', 'rgb(10, 20, 30)', 1],
      ['rgb(119 119 119)', 'rgba(255, 255, 255, 1)', 4.48],
      ['#777', '#ffffff', 4.48],
      ['gray', 'white', 3.95],
      // oklch(0.5 0 0) is rgb(99, 99, 99): a computed style in oklch() no
      // longer reads as black.
      ['oklch(0.5 0 0)', 'rgb(255, 255, 255)', 6.01],
      ['lab(100 0 0)', 'color(srgb 0 0 0)', 21],
      // Half-transparent black over white is seen as a grey of 127.5.
      ['rgba(0, 0, 0, 0.5)', 'rgb(255, 255, 255)', 3.98],
      ['not-a-colour', 'rgb(0, 0, 0)', 'Invalid color: not-a-colour'],
      ['rgb(0, 0, 0)', '', 'Invalid color: '],
    ];
    const got = await tab.evaluate((list) => list.map(([fg, bg]) => window.__korvane_accessibility.getContrast(fg, bg)), cases);
    cases.forEach(([fg, bg, want], i) => {
      if (typeof want === 'string') {
        assert.deepEqual(got[i], { error: want }, `${fg} on ${bg}`);
        return;
      }
      assert.ok(Math.abs(got[i].ratio - want) <= 0.02, `${fg} on ${bg}: ${got[i].ratio}, want ${want}`);
    });
    assert.deepEqual(got[0], { ratio: 21, passesAA: true, passesAALarge: true, passesAAA: true, passesAAALarge: true });
    assert.deepEqual(got[2], { ratio: 1, passesAA: false, passesAALarge: false, passesAAA: false, passesAAALarge: false });
    // 4.48 passes only the large-text level.
    assert.deepEqual([got[3].passesAA, got[3].passesAALarge, got[3].passesAAA, got[3].passesAAALarge],
      [false, true, false, false]);
    assert.deepEqual(await tab.evaluate(() => window.__korvane_accessibility.getContrast('#missing')), { error: 'Element not found' });
  });

  await t.test('tab order, element facts and screen-reader text', async () => {
    await tab.goto(`${base}/tabs`);
    const a11y = await tab.evaluate(() => {
      const m = window.__korvane_accessibility;
      const order = m.getTabOrder();
      return {
        order: order.elements.map((e) => [e.selector, e.tabIndex, e.accessibleName]),
        count: order.count,
        menu: m.getA11yInfo('#menu'),
        link: m.getA11yInfo('#skipped'),
        menuText: m.getScreenReaderText('#menu'),
        checkText: m.getScreenReaderText('#check').text,
        missing: m.getScreenReaderText('#nope'),
      };
    });
    assert.deepEqual(a11y.order, [
      ['#one', 1, 'One'], ['#two', 2, 'Two'], ['#link', 0, 'Link'], ['#field', 0, 'Field'], ['#div', 0, null],
      ['#menu', 0, 'Menu'],
    ]);
    assert.equal(a11y.count, 6);
    assert.deepEqual(a11y.menu, {
      role: 'button', ariaLabel: 'Menu', ariaLabelledBy: null, ariaDescribedBy: 'menu-help', ariaHidden: null,
      ariaExpanded: 'false', ariaDisabled: null, tabIndex: 0, focusable: true, accessibleName: 'Menu',
    });
    assert.equal(a11y.link.focusable, false);
    assert.equal(a11y.link.role, 'link');
    assert.deepEqual(a11y.menuText, {
      text: 'Name: Menu, Role: button, collapsed, Description: Opens the main menu',
      parts: ['Name: Menu', 'Role: button', 'collapsed', 'Description: Opens the main menu'],
    });
    assert.equal(a11y.checkText, 'Role: checkbox, checked, disabled');
    assert.deepEqual(a11y.missing, { error: 'Element not found' });
  });

  await t.test('quality and security issues by page', async () => {
    for (const [path, want] of Object.entries(QUALITY_PAGES)) {
      await tab.goto(`${base}${path}`);
      const got = await tab.evaluate(() => ({
        quality: window.__korvane_audit.auditPageQuality(),
        security: window.__korvane_audit.auditSecurity(),
      }));
      assert.deepEqual(got.quality.issues.map((i) => [i.type, i.severity, i.message]), want.quality, path);
      assert.equal(got.quality.count, want.quality.length, path);
      assert.deepEqual(got.security.issues.map((i) => [i.type, i.severity, i.message, i.count]), want.security, path);
      assert.equal(got.security.errors, want.security.filter((i) => i[1] === 'error').length, path);
      assert.equal(got.security.warnings, want.security.filter((i) => i[1] === 'warning').length, path);
    }
    await tab.goto(`${base}/complete`);
    const complete = await tab.evaluate(() => window.__korvane_audit.auditPageQuality());
    assert.deepEqual([complete.title, complete.lang, complete.viewport], ['Complete', 'en', 'width=device-width']);
    await tab.goto(`${base}/bare`);
    assert.equal('viewport' in await tab.evaluate(() => window.__korvane_audit.auditPageQuality()), false);
  });

  await t.test('CSS usage and DOM complexity', async () => {
    await tab.goto(`${base}/css`);
    const got = await tab.evaluate(() => ({ css: window.__korvane_audit.auditCSS(), dom: window.__korvane_audit.auditDOMComplexity() }));
    assert.deepEqual(got.css.issues, [
      { type: 'excessive-inline-styles', severity: 'warning', message: 'Many elements with inline styles (11)', count: 11 },
      { type: 'excessive-important', severity: 'warning', message: 'Many !important declarations (7)', count: 7 },
    ]);
    assert.equal(got.css.stylesheetCount, 1);
    assert.deepEqual(got.dom.duplicateIds, ['a', 'a']);
    assert.equal(got.dom.elementsWithId, 4);
    // html > body > div > div > span > b
    assert.equal(got.dom.maxDepth, 5);
    assert.equal(got.dom.scripts, 1);  // the bundle
  });
});


// Everything the proxy adds to a page (the indicator and its panel, their
// inline styles and style sheet, the bundle's scripts) is left out of every
// audit: a clean page served through a real proxy stays clean, with the
// counts of the page as served directly.
test('audits through a real proxy leave the system\'s own interface out', { timeout: 120000 }, async (t) => {
  const base = await startPageServer(t, { inline: false });
  const proxy = await startProxy(t, { target: base, env: { ZELK_HTML2CANVAS_HOST: base } });
  const context = await launchBrowser(t);
  const tab = await context.newPage();
  await tab.goto(`${base}/clean`);
  const direct = await tab.evaluate(() => ({
    elements: document.getElementsByTagName('*').length, scripts: document.scripts.length, sheets: document.styleSheets.length,
  }));
  await tab.goto(`${proxy.url}/clean`);
  await tab.waitForFunction(() => document.getElementById('__korvane-message'));
  await tab.evaluate(() => window.__korvane_indicator.togglePanel(true));  // its controls shown, in the tab order
  await tab.waitForFunction(() => document.getElementById('__korvane-message').offsetParent !== null);
  const got = await tab.evaluate(() => {
    const k = window.__korvane;
    const a11y = k.auditAccessibility();
    return {
      a11y: a11y.issues.map((i) => [i.type, i.selector]),
      tabs: k.getTabOrder().elements.map((e) => e.selector),
      css: k.auditCSS(),
      dom: k.auditDOMComplexity(),
      security: k.auditSecurity().issues,
      quality: k.auditPageQuality().issues,
      messageLabel: k.getA11yInfo('#__korvane-message').accessibleName,
    };
  });
  assert.deepEqual(got.a11y, []);
  assert.deepEqual(got.tabs, ['#home', '#q', '#go']);
  assert.deepEqual([got.css.inlineStyleCount, got.css.importantCount, got.css.stylesheetCount, got.css.issues],
    [0, 0, direct.sheets, []]);
  assert.deepEqual([got.dom.totalElements, got.dom.scripts, got.dom.stylesheets, got.dom.elementsWithId],
    [direct.elements, direct.scripts, direct.sheets, 3]);
  assert.deepEqual(got.security, []);
  assert.deepEqual(got.quality, []);
  // The panel's own text area is labelled all the same.
  assert.equal(got.messageLabel, 'Message to Claude');
});

// The keys of the first {...} of a returns text: [required, optional].
function documentedKeys(returns) {
  const start = returns.indexOf('{');
  let depth = 0;
  let key = '';
  const keys = [];
  for (const ch of returns.slice(start + 1)) {
    if ('{['.includes(ch)) depth++;
    else if ('}]'.includes(ch) && depth-- === 0) break;
    if (depth === 0 && ch === ',') {
      keys.push(key);
      key = '';
    } else if (depth === 0) {
      key += ch;
    }
  }
  keys.push(key);
  const names = keys.map((k) => k.split(':')[0].trim()).filter((k) => k && k !== '...');
  return [names.filter((k) => !k.endsWith('?')), names.filter((k) => k.endsWith('?')).map((k) => k.slice(0, -1))];
}

// What `proxy exec describe` tells an assistant about each function is what
// the function in a page served by a real proxy returns.
test('the page API reference describes what the functions return', { timeout: 120000 }, async (t) => {
  const base = await startPageServer(t, { inline: false });
  const client = await serve(t);
  const started = await call(client, 'proxy', { action: 'start', id: 'web', target_url: base, port: 0 });
  const port = Number(started.listen_addr.split(':').pop());
  const context = await launchBrowser(t);
  const tab = await context.newPage();
  await tab.goto(`http://localhost:${port}/a11y`);
  await tab.waitForFunction(() => window.__korvane_core?.isConnected());

  const calls = {
    getA11yInfo: "getA11yInfo('#named')",
    getContrast: "getContrast('rgb(0, 0, 0)', 'rgb(255, 255, 255)')",
    getTabOrder: 'getTabOrder()',
    getScreenReaderText: "getScreenReaderText('#named')",
    auditAccessibility: 'auditAccessibility()',
    auditDOMComplexity: 'auditDOMComplexity()',
    auditCSS: 'auditCSS()',
    auditSecurity: 'auditSecurity()',
    auditPageQuality: 'auditPageQuality()',
    'interactions.getLastClickContext': "document.getElementById('named').click(), __korvane.interactions.getLastClickContext()",
  };
  for (const [name, code] of Object.entries(calls)) {
    const described = await call(client, 'proxy', { action: 'exec', describe: name });
    const returns = /\*\*Returns:\*\* (.*)\n/.exec(described.message)[1];
    const exec = await call(client, 'proxy', { action: 'exec', id: 'web', code: code.includes('__korvane.') ? code : `__korvane.${code}` });
    assert.equal(exec.success, true, exec.message);
    const result = JSON.parse(exec.message.split('\nResult: ')[1].split('\nDuration: ')[0]);
    const [required, optional] = documentedKeys(returns);
    const got = Object.keys(result);
    assert.deepEqual(required.filter((k) => !got.includes(k)), [], `${name} lacks documented keys; returns ${returns}`);
    assert.deepEqual(got.filter((k) => !required.includes(k) && !optional.includes(k)), [],
      `${name} returns undocumented keys; returns ${returns}`);
  }
  await call(client, 'proxy', { action: 'stop', id: 'web' });
});
