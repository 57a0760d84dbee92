// The page's diagnostic modules in a real browser. A small HTTP server serves
// one fixture page whose layout is known (boxes with fixed sizes and places, a
// flex and a grid container, overflow, hidden elements, stacking contexts,
// off-screen boxes) with the modules inlined as the bundle wraps them; the
// answers are checked against that layout. No metrics endpoint is served: the
// core module just fails to connect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser, waitFor } from './helpers.mjs';

const JS = resolve(import.meta.dirname, '../../internal/proxy/scripts/js');
const MODULES = [
  ['core', 'Core module'],
  ['utils', 'Utils module'],
  ['overlay', 'Overlay module'],
  ['inspection', 'Inspection module'],
  ['tree', 'Tree module'],
  ['visual', 'Visual module'],
  ['layout', 'Layout module'],
  ['interactive', 'Interactive module'],
  ['capture', 'Capture module'],
];
const BUNDLE = "<script>\n(function() {\n  'use strict';\n\n" +
  MODULES.map(([name, label]) => `  // ${label}\n${readFileSync(resolve(JS, `${name}.js`), 'utf8').trim()}`).join('\n\n') +
  '\n})();\n</script>';

// Sizes and places are fixed so that the expected geometry can be written
// down: #main sits at (10, 10) and is 420 by 78 (400 by 60 plus padding and
// border); the absolutely placed boxes are where their rules say.
const PAGE = `<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Diagnostics</title>
<link rel="stylesheet" href="/style.css">
<style>
  body { margin: 0; font: 16px/20px sans-serif; }
  #main { margin: 10px; border: 3px solid black; padding: 5px 6px 7px 8px; width: 400px; height: 60px; }
  #tree * { margin: 0; }
  #floaty { float: right; clear: both; }
  #flex { display: flex; flex-direction: column; flex-wrap: wrap; justify-content: space-between; align-items: center; width: 300px; }
  #flex > .item { flex: 2 1 50px; align-self: flex-end; order: 3; }
  #grid { display: grid; grid-template-columns: 100px 200px; grid-template-rows: 40px; gap: 10px; }
  #cell { grid-area: 1 / 2 / 2 / 3; }
  #clip { width: 100px; height: 50px; overflow: hidden; }
  #scroller { width: 100px; height: 50px; overflow: auto; }
  #none { display: none; }
  #invisible { visibility: hidden; }
  #transparent { opacity: 0; width: 0; }
  #empty { width: 0; }
  #layer { position: relative; z-index: 5; }
  #faded { opacity: 0.5; }
  #moved { transform: translateX(10px); width: 100px; }
  #blurred { filter: blur(1px); }
  #deep { perspective: 100px; }
  #hinted { will-change: opacity; }
  #card { container-type: inline-size; container-name: card; }
  #painted { contain: paint; }
  .abs { position: absolute; }
  #offscreen { left: -500px; top: 150px; width: 100px; height: 20px; }
  #half { left: -50px; top: 100px; width: 100px; height: 20px; }
  #below { left: 0; top: 2000px; width: 10px; height: 10px; }
  #edge-a { left: 700px; top: 300px; width: 100px; height: 50px; }
  #edge-b { left: 800px; top: 300px; width: 100px; height: 50px; }
  #overlap-c { left: 730px; top: 340px; width: 100px; height: 50px; }
</style>
${BUNDLE}
</head>
<body>
<div id="main" class="box wide" data-role="primary" style="color: rgb(1, 2, 3);">
  <div id="tree"><section><p><em>x</em></p></section><aside></aside></div>
  <span id="floaty">f</span>
</div>
<div id="flex"><div class="item">1</div><div class="item">2</div></div>
<div id="grid"><div>a</div><div id="cell">b</div></div>
<ul><li>one</li><li>two</li><li>three</li></ul>
<form id="form"><input name="q" value="x"><button type="button">Go</button></form>
<div id="clip"><div style="width: 300px; height: 10px;"></div></div>
<div id="scroller"><div style="height: 200px;"></div></div>
<div id="none">none</div>
<div id="invisible">invisible</div>
<div id="transparent">transparent</div>
<div id="empty">empty</div>
<div id="layer"><div id="inner">inner</div></div>
<div id="faded"><div id="faded-child">faded</div></div>
<div id="moved">moved</div>
<div id="blurred">blurred</div>
<div id="deep">deep</div>
<div id="hinted"><div id="hinted-child">hinted</div></div>
<div id="card">card</div>
<div id="painted">painted</div>
<p id="text">naïve € 😀</p>
<div id="offscreen" class="abs"></div>
<div id="half" class="abs"></div>
<div id="below" class="abs"></div>
<div id="edge-a" class="abs"></div>
<div id="edge-b" class="abs"></div>
<div id="overlap-c" class="abs"></div>
<script>
// Results carry elements, which do not survive the trip to the test: each is
// replaced by "element:" and its id or tag.
window.plain = (value) => value === undefined ? undefined : JSON.parse(JSON.stringify(value,
  (key, v) => v && v.nodeType === 1 ? 'element:' + (v.id ? '#' + v.id : v.tagName.toLowerCase()) : v));
</script>
</body>
</html>
`;

async function startPageServer(t) {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(PAGE);
    }
    if (req.url === '/style.css') {
      res.writeHead(200, { 'Content-Type': 'text/css' });
      return res.end('ul { color: #333; }\n');
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  t.after(async () => {
    server.closeAllConnections();
    await new Promise((res) => server.close(res));
  });
  return `http://127.0.0.1:${server.address().port}`;
}

// The signed 32-bit "hash * 31 + unit" hash in base 16, computed with exact
// integers rather than the page's 32-bit arithmetic.
function expectedHash(text) {
  let h = 0n;
  for (let i = 0; i < text.length; i++) h = (h * 31n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
  if (h >= 2n ** 31n) h -= 2n ** 32n;
  return h.toString(16);
}

test('diagnostic modules in a browser', { timeout: 90000 }, async (t) => {
  const url = await startPageServer(t);
  const context = await launchBrowser(t);
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(url + '/');
  // Evaluates an expression in the page and returns its plain form.
  const call = (expr) => page.evaluate(`Promise.resolve(${expr}).then(plain)`);
  const check = async (cases) => {
    for (const [expr, want] of cases) assert.deepEqual(await call(expr), want, expr);
  };

  await t.test('resolves elements and generates selectors', async () => {
    await check([
      ["__korvane_utils.generateSelector(document.querySelectorAll('ul > li')[1])", 'html > body > ul > li:nth-of-type(2)'],
      ["__korvane_utils.generateSelector(document.querySelector('#tree em'))", 'html > body > div:nth-of-type(1) > div > section > p > em'],
      ["__korvane_utils.generateSelector(document.getElementById('main'))", '#main'],
      ['__korvane_utils.generateSelector(document)', ''],
      ['__korvane_utils.generateSelector(null)', ''],
      ["__korvane_utils.resolveElement('#main')", 'element:#main'],
      ["__korvane_utils.resolveElement(document.querySelector('#grid > div'))", 'element:div'],
      ["__korvane_utils.resolveElement('##bad')", null],
      ["__korvane_utils.resolveElement('#missing')", null],
      ['__korvane_utils.resolveElement(42)', null],
    ]);
    // Every generated path selects exactly its own element.
    const mismatched = await page.evaluate(() => [...document.querySelectorAll('*')]
      .map((el) => [el, window.__korvane_utils.generateSelector(el)])
      .filter(([el, sel]) => {
        const found = document.querySelectorAll(sel);
        return found.length !== 1 || found[0] !== el;
      })
      .map(([, sel]) => sel));
    assert.deepEqual(mismatched, []);
  });

  await t.test('answers Element not found for a selector that resolves to nothing', async () => {
    const calls = [
      ...['getElementInfo', 'getPosition', 'getComputed', 'getBox', 'getLayout', 'getContainer', 'getStacking',
        'getTransform', 'getOverflow'].map((f) => `__korvane_inspection.${f}(@)`),
      '__korvane_tree.walkChildren(@)', '__korvane_tree.walkParents(@)', '__korvane_tree.findAncestor(@, () => true)',
      '__korvane_visual.isVisible(@)', '__korvane_visual.isInViewport(@)',
      "__korvane_visual.checkOverlap(@, '#main')", "__korvane_visual.checkOverlap('#main', @)",
      '__korvane_overlay.highlight(@)',
      "__korvane_interactive.measureBetween(@, '#main')", "__korvane_interactive.measureBetween('#main', @)",
      '__korvane_capture.captureStyles(@)',
    ];
    for (const selector of ["'##bad'", "'#missing'", 'null']) {
      await check(calls.map((c) => [c.split('@').join(selector), { error: 'Element not found' }]));
    }
    assert.equal(await page.evaluate(() => document.getElementById('__korvane-overlays')), null);
    await check([['__korvane_utils.safeGetComputed(null)', { error: 'Invalid element' }]]);
  });

  await t.test('inspects one element', async () => {
    await check([
      ["__korvane_inspection.getElementInfo('#main')", {
        element: 'element:#main', selector: '#main', tag: 'div', id: 'main', classes: ['box', 'wide'],
        attributes: { id: 'main', class: 'box wide', 'data-role': 'primary', style: 'color: rgb(1, 2, 3);' },
      }],
      ["__korvane_inspection.getElementInfo('#flex > .item')", {
        element: 'element:div', selector: 'html > body > div:nth-of-type(2) > div:nth-of-type(1)', tag: 'div',
        id: null, classes: ['item'], attributes: { class: 'item' },
      }],
      ["__korvane_inspection.getBox('#main')", {
        margin: { top: 10, right: 10, bottom: 10, left: 10 },
        border: { top: 3, right: 3, bottom: 3, left: 3 },
        padding: { top: 5, right: 6, bottom: 7, left: 8 },
        content: { width: 400, height: 60 },
      }],
      ["__korvane_inspection.getComputed('#main', ['margin-top', 'zIndex', 'no-such'])",
        { 'margin-top': '10px', zIndex: 'auto', 'no-such': '' }],
      ["Object.keys(__korvane_inspection.getComputed('#main'))",
        ['display', 'position', 'zIndex', 'opacity', 'visibility', 'width', 'height', 'top', 'left', 'right',
          'bottom', 'margin', 'padding', 'border', 'backgroundColor', 'color']],
      ["[__korvane_inspection.getComputed('#main').width, __korvane_inspection.getComputed('#main').color]",
        ['400px', 'rgb(1, 2, 3)']],
      ["[12, '12.5px', '-3em', 'auto', null, {}].map(__korvane_utils.parseValue)", [12, 12.5, -3, 0, 0, 0]],
    ]);

    const rect = { x: 10, y: 10, width: 420, height: 78, top: 10, right: 430, bottom: 88, left: 10 };
    await check([["__korvane_inspection.getPosition('#main')", {
      rect, viewport: { x: 10, y: 10 }, document: { x: 10, y: 10 }, scroll: { x: 0, y: 0 },
    }]]);
    // Scrolled, the viewport place moves and the document place stays.
    await page.evaluate(() => window.scrollTo(0, 30));
    try {
      await check([["__korvane_inspection.getPosition('#main')", {
        rect: { ...rect, y: -20, top: -20, bottom: 58 },
        viewport: { x: 10, y: -20 }, document: { x: 10, y: 10 }, scroll: { x: 0, y: 30 },
      }]]);
    } finally {
      await page.evaluate(() => window.scrollTo(0, 0));
    }
  });

  await t.test('reports layout, container, stacking, transform and overflow', async () => {
    const plainBlock = { display: 'block', position: 'static', float: 'none', clear: 'none' };
    await check([
      ["__korvane_inspection.getLayout('#main')", plainBlock],
      ["__korvane_inspection.getLayout('#floaty')", { display: 'block', position: 'static', float: 'right', clear: 'both' }],
      ["__korvane_inspection.getLayout('#flex')", {
        ...plainBlock, display: 'flex',
        flexbox: { container: true, direction: 'column', wrap: 'wrap', justifyContent: 'space-between', alignItems: 'center', alignContent: 'normal' },
      }],
      ["__korvane_inspection.getLayout('#flex > .item')", {
        ...plainBlock,
        flexbox: { container: false, flex: '2 1 50px', flexGrow: '2', flexShrink: '1', flexBasis: '50px', alignSelf: 'flex-end', order: '3' },
      }],
      ["__korvane_inspection.getLayout('#grid')", {
        ...plainBlock, display: 'grid',
        grid: { container: true, templateColumns: '100px 200px', templateRows: '40px', gap: '10px', autoFlow: 'row' },
      }],
      ["__korvane_inspection.getLayout('#cell')", {
        ...plainBlock, grid: { container: false, column: '2 / 3', row: '1 / 2', area: '1 / 2 / 2 / 3' },
      }],

      ["__korvane_inspection.getContainer('#main')", { type: 'normal', name: null, contain: 'none' }],
      ["__korvane_inspection.getContainer('#card')", { type: 'inline-size', name: 'card', contain: 'none' }],
      ["__korvane_inspection.getContainer('#painted')", { type: 'normal', name: null, contain: 'paint' }],

      // The nearest ancestor that makes a context, for each way of making one.
      ...[['#inner', '#layer'], ['#faded-child', '#faded'], ['#hinted-child', '#hinted'], ['#tree em', 'html'],
        ['#layer', 'html'], ['html', null]].map(([sel, context]) =>
        [`__korvane_inspection.getStacking('${sel}').context`, context]),
      ["__korvane_inspection.getStacking('#layer')",
        { zIndex: '5', position: 'relative', context: 'html', opacity: 1, transform: 'none', filter: 'none' }],
      ["__korvane_inspection.getStacking('#faded')",
        { zIndex: 'auto', position: 'static', context: 'html', opacity: 0.5, transform: 'none', filter: 'none' }],

      ["__korvane_inspection.getTransform('#main')",
        { matrix: null, translate: { x: 0, y: 0 }, rotate: 0, scale: { x: 1, y: 1 } }],
      ["__korvane_inspection.getTransform('#moved')",
        { matrix: 'matrix(1, 0, 0, 1, 10, 0)', transform: 'matrix(1, 0, 0, 1, 10, 0)', transformOrigin: '50px 10px' }],

      ["__korvane_inspection.getOverflow('#clip')", {
        x: 'hidden', y: 'hidden', scrollWidth: 300, scrollHeight: 50, clientWidth: 100, clientHeight: 50,
        scrollTop: 0, scrollLeft: 0, hasOverflow: true,
      }],
      ["__korvane_inspection.getOverflow('#main').hasOverflow", false],
    ]);
    await page.evaluate(() => { document.getElementById('scroller').scrollTop = 20; });
    const scroller = await call("__korvane_inspection.getOverflow('#scroller')");
    assert.deepEqual([scroller.x, scroller.y, scroller.scrollHeight, scroller.clientHeight, scroller.scrollTop, scroller.hasOverflow],
      ['auto', 'auto', 200, 50, 20, true], JSON.stringify(scroller));
  });

  await t.test('walks children and parents', async () => {
    const children = (depth, filter) =>
      call(`__korvane_tree.walkChildren('#tree', ${depth}, ${filter}).elements.map((e) => e.element.tagName.toLowerCase() + ':' + e.depth)`);
    assert.deepEqual(await children('undefined', 'undefined'), ['section:1', 'aside:1']);
    assert.deepEqual(await children(2, 'undefined'), ['section:1', 'p:2', 'aside:1']);
    assert.deepEqual(await children(5, 'undefined'), ['section:1', 'p:2', 'em:3', 'aside:1']);
    // Elements left out by the filter are still descended into.
    assert.deepEqual(await children(5, "(el) => el.tagName === 'EM'"), ['em:3']);
    assert.deepEqual(await children(2, "(el) => el.tagName === 'EM'"), []);
    await check([
      ["__korvane_tree.walkChildren('#tree').elements[0]",
        { element: 'element:section', selector: 'html > body > div:nth-of-type(1) > div > section', depth: 1 }],
      ["__korvane_tree.walkChildren('#tree').count", 2],
      ["__korvane_tree.walkParents('#tree em')", {
        parents: [
          { element: 'element:p', selector: 'html > body > div:nth-of-type(1) > div > section > p', tag: 'p' },
          { element: 'element:section', selector: 'html > body > div:nth-of-type(1) > div > section', tag: 'section' },
          { element: 'element:#tree', selector: '#tree', tag: 'div' },
          { element: 'element:#main', selector: '#main', tag: 'div' },
          { element: 'element:body', selector: 'html > body', tag: 'body' },
          { element: 'element:html', selector: 'html', tag: 'html' },
        ],
        count: 6,
      }],
      ["__korvane_tree.walkParents('html')", { parents: [], count: 0 }],
      ["__korvane_tree.findAncestor('input', (el) => el.tagName === 'FORM')", { element: 'element:#form', selector: '#form' }],
      // The element itself is not one of its ancestors.
      ["__korvane_tree.findAncestor('#tree em', (el) => el.tagName === 'EM')", { found: false }],
      ["__korvane_tree.findAncestor('#tree em', 'section')", { error: 'Condition must be a function' }],
      ["__korvane_tree.findAncestor('#tree em', () => { throw new Error('no good'); })", { error: 'no good' }],
    ]);
  });

  await t.test('answers visibility, viewport share, overlap and distance', async () => {
    await check([
      ["__korvane_visual.isVisible('#main')", { visible: true, area: 420 * 78 }],
      ["__korvane_visual.isVisible('#none')", { visible: false, reason: 'display: none' }],
      ["__korvane_visual.isVisible('#invisible')", { visible: false, reason: 'visibility: hidden' }],
      // Zero wide as well, but the opacity is named first.
      ["__korvane_visual.isVisible('#transparent')", { visible: false, reason: 'opacity: 0' }],
      ["__korvane_visual.isVisible('#empty')", { visible: false, reason: 'zero size' }],
      // A hidden ancestor is not looked at.
      ["(() => { const d = document.createElement('span'); d.id = 'in-none'; d.textContent = 'x'; document.getElementById('none').append(d); return __korvane_visual.isVisible(d); })()",
        { visible: false, reason: 'zero size' }],

      ["__korvane_visual.isInViewport('#main')", {
        intersecting: true, ratio: 1, fullyVisible: true,
        rect: { x: 10, y: 10, width: 420, height: 78, top: 10, right: 430, bottom: 88, left: 10 },
      }],
      ...[['#half', true, 0.5], ['#offscreen', false, 0], ['#below', false, 0], ['#none', true, 0]].map(([sel, intersecting, ratio]) =>
        [`(({ intersecting, ratio, fullyVisible }) => ({ intersecting, ratio, fullyVisible }))(__korvane_visual.isInViewport('${sel}'))`,
          { intersecting, ratio, fullyVisible: false }]),

      ["__korvane_visual.checkOverlap('#edge-a', '#edge-b')",
        { overlaps: true, area: 0, rect: { left: 800, right: 800, top: 300, bottom: 350 } }],
      ["__korvane_visual.checkOverlap('#edge-a', '#overlap-c')",
        { overlaps: true, area: 700, rect: { left: 730, right: 800, top: 340, bottom: 350 } }],
      ["__korvane_visual.checkOverlap('#edge-b', '#offscreen')", { overlaps: false }],

      // Centres: a (750, 325), b (850, 325), c (780, 365).
      ["__korvane_interactive.measureBetween('#edge-a', '#overlap-c')",
        { distance: { x: 30, y: 40, diagonal: 50 }, direction: { horizontal: 'right', vertical: 'down' } }],
      ["__korvane_interactive.measureBetween('#overlap-c', '#edge-a')",
        { distance: { x: 30, y: 40, diagonal: 50 }, direction: { horizontal: 'left', vertical: 'up' } }],
      ["__korvane_interactive.measureBetween('#edge-a', '#edge-b')",
        { distance: { x: 100, y: 0, diagonal: 100 }, direction: { horizontal: 'right', vertical: 'up' } }],
    ]);
  });

  await t.test('scans the page for overflow, stacking contexts and off-screen elements', async () => {
    const bySelector = (list) => Object.fromEntries(list.map(({ element, selector, ...rest }) => [selector, rest]));

    const overflows = await call('__korvane_layout.findOverflows()');
    assert.equal(overflows.count, overflows.overflows.length);
    const o = bySelector(overflows.overflows);
    assert.deepEqual(o['#clip'], { type: 'hidden', scrollWidth: 300, scrollHeight: 50, clientWidth: 100, clientHeight: 50 });
    assert.equal(o['#scroller']?.type, 'scrollable', JSON.stringify(o));
    assert.equal(o['#main'], undefined);

    const contexts = await call('__korvane_layout.findStackingContexts()');
    assert.equal(contexts.count, contexts.contexts.length);
    const c = bySelector(contexts.contexts);
    assert.deepEqual(c['#layer'], { reason: ['positioned'], zIndex: '5' });
    assert.deepEqual(c['#faded'], { reason: ['opacity'], zIndex: 'auto' });
    assert.deepEqual(c['#moved'], { reason: ['transform'], zIndex: 'auto' });
    assert.deepEqual(c['#blurred'], { reason: ['filter'], zIndex: 'auto' });
    assert.deepEqual(c['#deep'], { reason: [], zIndex: 'auto' });
    for (const sel of ['#main', '#inner', '#hinted', '#offscreen']) assert.equal(c[sel], undefined, sel);

    const offscreen = await call('__korvane_layout.findOffscreen()');
    assert.equal(offscreen.count, offscreen.offscreen.length);
    const f = bySelector(offscreen.offscreen);
    assert.deepEqual(f['#offscreen'], {
      direction: ['left'], rect: { x: -500, y: 150, width: 100, height: 20, top: 150, right: -400, bottom: 170, left: -500 },
    });
    assert.deepEqual(f['#below']?.direction, ['below']);
    for (const sel of ['#main', '#half', '#none']) assert.equal(f[sel], undefined, sel);
  });

  await t.test('draws highlight boxes and removes them', async () => {
    const boxes = () => page.evaluate(() => {
      const container = document.getElementById('__korvane-overlays');
      if (!container) return null;
      return [...container.children].map((b) => ({
        className: b.className,
        rect: b.getBoundingClientRect().toJSON(),
        background: getComputedStyle(b).backgroundColor,
        border: getComputedStyle(b).border,
        pointerEvents: getComputedStyle(b).pointerEvents,
      }));
    });

    const first = await call("__korvane_overlay.highlight('#main', { duration: 300 })");
    assert.match(first.highlightId, /^highlight-\d+$/);
    const container = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('__korvane-overlays'));
      return [s.position, s.zIndex, s.pointerEvents, s.overflow];
    });
    assert.deepEqual(container, ['fixed', '2147483647', 'none', 'hidden']);
    assert.deepEqual(await boxes(), [{
      className: '__korvane-overlay-highlight',
      rect: { x: 10, y: 10, width: 420, height: 78, top: 10, right: 430, bottom: 88, left: 10 },
      background: 'rgba(0, 123, 255, 0.3)',
      border: '2px solid rgb(0, 123, 255)',
      pointerEvents: 'none',
    }]);
    await waitFor(async () => (await boxes()).length === 0, 3000);

    // Without a duration a box stays until it is removed; ids keep counting.
    const second = await call("__korvane_overlay.highlight(document.querySelector('#edge-a'), { color: 'red', borderColor: 'blue' })");
    assert.equal(Number(second.highlightId.split('-')[1]), Number(first.highlightId.split('-')[1]) + 1);
    const [box] = await boxes();
    assert.deepEqual([box.rect.left, box.rect.top, box.background, box.border], [700, 300, 'rgb(255, 0, 0)', '2px solid rgb(0, 0, 255)']);
    await call(`__korvane_overlay.removeHighlight('${second.highlightId}')`);
    assert.deepEqual(await boxes(), []);

    await call("__korvane_overlay.highlight('#main')");
    await call("__korvane_overlay.highlight('#edge-b')");
    assert.equal((await boxes()).length, 2);
    await call('__korvane_overlay.clearAllOverlays()');
    assert.equal(await boxes(), null);
    await check([['(({ container, highlights, labels }) => ({ container, highlights, labels }))(__korvane_overlay.state)',
      { container: null, highlights: {}, labels: {} }]]);
  });

  await t.test('waits for an element to appear', async () => {
    await check([["__korvane_interactive.waitForElement('#main')", 'element:#main']]);
    const waited = call("__korvane_interactive.waitForElement('#late', 3000)");
    await page.evaluate(() => setTimeout(() => {
      const el = document.createElement('div');
      el.id = 'late';
      document.getElementById('flex').append(el);
    }, 200));
    assert.equal(await waited, 'element:#late');
    await assert.rejects(call("__korvane_interactive.waitForElement('.never', 300)"),
      /Timeout waiting for element: \.never/);
  });

  await t.test('asks the user a question', async () => {
    const buttons = () => page.evaluate(() =>
      [...document.querySelectorAll('#__korvane-ask-dialog button')].map((b) => b.textContent));
    const shown = () => page.evaluate(() =>
      [document.getElementById('__korvane-ask-dialog'), document.getElementById('__korvane-ask-backdrop')].filter(Boolean).length);

    const answer = call("__korvane_interactive.ask('Pick one', ['A', 'B', 'C'])");
    await waitFor(async () => (await buttons()).length > 0);
    assert.deepEqual(await buttons(), ['A', 'B', 'C']);
    assert.equal(await page.locator('#__korvane-ask-dialog h3').textContent(), 'Pick one');
    await page.getByRole('button', { name: 'B', exact: true }).click();
    assert.equal(await answer, 'B');
    assert.equal(await shown(), 0);

    // Default options; a click beside the dialog cancels.
    const cancelled = assert.rejects(call("__korvane_interactive.ask('Sure?')"), /Question cancelled/);
    await waitFor(async () => (await buttons()).length > 0);
    assert.deepEqual(await buttons(), ['Yes', 'No']);
    await page.mouse.click(5, 5);
    await cancelled;
    assert.equal(await shown(), 0);
  });

  await t.test('lets the user pick an element with the mouse', async () => {
    const screen = () => page.evaluate(() => {
      const s = document.getElementById('__korvane-select-screen');
      if (!s) return null;
      const [box, label] = s.children;
      return {
        focused: document.activeElement === s,
        box: box.getBoundingClientRect().toJSON(),
        label: label.textContent,
        labelTop: label.getBoundingClientRect().top,
      };
    });

    const picked = call('__korvane_interactive.selectElement()');
    await waitFor(async () => (await screen()) !== null);
    assert.equal((await screen()).focused, true);
    await page.mouse.move(850, 320);
    await waitFor(async () => (await screen()).label === '#edge-b');
    const shown = await screen();
    assert.deepEqual([shown.box.left, shown.box.top, shown.box.width, shown.box.height], [800, 300, 100, 50]);
    assert.equal(shown.labelTop, 275);
    // The list item under the pointer is outlined with its path.
    const li = await page.evaluate(() => document.querySelectorAll('ul > li')[1].getBoundingClientRect().toJSON());
    await page.mouse.move(li.left + 5, li.top + li.height / 2);
    await waitFor(async () => (await screen()).label === 'html > body > ul > li:nth-of-type(2)');
    await page.mouse.click(850, 320);
    assert.equal(await picked, '#edge-b');
    assert.equal(await screen(), null);

    const cancelled = assert.rejects(call('__korvane_interactive.selectElement()'), /Selection cancelled/);
    await waitFor(async () => (await screen()) !== null);
    await page.keyboard.press('Escape');
    await cancelled;
    assert.equal(await screen(), null);
  });

  await t.test('captures the DOM, styles, state and network', async () => {
    const dom = await call('__korvane_capture.captureDOM()');
    assert.ok(dom.snapshot.startsWith('<html><head>') && dom.snapshot.includes('naïve € 😀'), dom.snapshot.slice(0, 80));
    assert.equal(dom.size, dom.snapshot.length);
    assert.equal(dom.hash, expectedHash(dom.snapshot));
    // A negative hash is written with a minus sign: grow the page until one
    // comes up (each change is a fresh draw of the sign).
    let negative;
    for (let i = 0; i < 30 && !negative; i++) {
      await page.evaluate(() => document.getElementById('text').append('x'));
      const d = await call('__korvane_capture.captureDOM()');
      if (d.hash.startsWith('-')) negative = d;
    }
    assert.ok(negative, 'no snapshot with a negative hash in 30 tries');
    assert.equal(negative.hash, expectedHash(negative.snapshot));
    assert.equal(dom.url, url + '/');
    assert.ok(Math.abs(dom.timestamp - Date.now()) < 60000, String(dom.timestamp));

    const styles = await call("__korvane_capture.captureStyles('#main')");
    assert.equal(styles.selector, '#main');
    assert.equal(styles.inline, 'color: rgb(1, 2, 3);');
    assert.deepEqual([styles.computed['margin-top'], styles.computed['padding-left'], styles.computed.display],
      ['10px', '8px', 'block']);
    assert.ok(Object.keys(styles.computed).length > 100, Object.keys(styles.computed).length);
    assert.equal(typeof styles.timestamp, 'number');

    await page.evaluate(() => {
      localStorage.setItem('k', 'v');
      sessionStorage.setItem('s', 't');
      document.cookie = 'c=d; path=/';
    });
    const all = await call('__korvane_capture.captureState()');
    assert.deepEqual(all.localStorage, { k: 'v' });
    assert.equal(all.sessionStorage.s, 't');
    assert.ok(all.cookies.split('; ').includes('c=d'), all.cookies);
    assert.equal(all.url, url + '/');
    const onlyCookies = await call("__korvane_capture.captureState(['cookies'])");
    assert.deepEqual(Object.keys(onlyCookies).sort(), ['cookies', 'timestamp', 'url']);
    const onlyLocal = await call("__korvane_capture.captureState(['localStorage'])");
    assert.deepEqual(Object.keys(onlyLocal).sort(), ['localStorage', 'timestamp', 'url']);

    const network = await call('__korvane_capture.captureNetwork()');
    assert.equal(network.count, network.resources.length);
    const css = network.resources.find((r) => r.name === `${url}/style.css`);
    assert.ok(css, JSON.stringify(network.resources));
    assert.equal(css.type, 'link');
    assert.ok(Number.isInteger(css.duration) && Number.isInteger(css.startTime), JSON.stringify(css));
    assert.ok(css.size > 0, JSON.stringify(css));
  });
});
