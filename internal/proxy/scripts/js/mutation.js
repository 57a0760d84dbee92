// Mutation tracking module
// Watches the DOM for added, removed and changed elements, briefly marks what changed on a layer over the page, keeps a local history and sends the records to the proxy in small batches.
(function() {
  'use strict';

  const config = {
    maxHistorySize: 200,
    highlightDuration: 2000,
    highlightAddedColor: 'rgba(0, 255, 0, 0.2)',
    highlightRemovedColor: 'rgba(255, 0, 0, 0.2)',
    highlightModifiedColor: 'rgba(255, 255, 0, 0.2)',
    trackAttributes: true,
    trackCharacterData: false,
    // The system's own user interface (toasts, dialogs, selection screens,
    // overlays) is marked by ids that begin with __korvane.
    ignoreSelectors: ['.__korvane', '#__korvane-overlays', '[id^="__korvane"]', 'script', 'style', 'link'],
    sendBatchSize: 10,
    sendInterval: 1000,
    // A page that changes all the time (animations, clocks) must not grow the
    // queue for ever: past this many the oldest queued records are dropped
    // (counted).
    maxQueueSize: 200,
  };

  // Highlights are boxes on a layer of the system's own over the page, never
  // styles on the page's nodes: a page's own transitions, inline styles and
  // serialised HTML (an editor saving its innerHTML) stay untouched.
  const LAYER_ID = '__korvane-mutation-highlights';
  const FADE_MS = 300;
  // Highlights waiting for the next frame, at most this many (the latest).
  const MAX_PENDING_HIGHLIGHTS = 200;

  let history = [];
  const queue = [];
  let dropped = 0;
  let observer = null;
  let observing = false;
  let layer = null;
  const boxes = new Map();    // element -> { box, timer }
  const pending = new Map();  // element -> { colour, duration }, drawn at the next frame
  let frameRequested = false;
  let ignoreText = null;
  let ignoreTest = null;

  function utils() {
    return window.__korvane_utils;
  }

  function isElement(value) {
    return value !== null && typeof value === 'object' && value.nodeType === 1;
  }

  // One closest() with the ignored selectors joined, made again when the
  // list changes; an invalid selector in the list ignores nothing.
  function ignoredTest() {
    const text = config.ignoreSelectors.join(', ');
    if (text === ignoreText && ignoreTest) return ignoreTest;
    ignoreText = text;
    const valid = config.ignoreSelectors.filter((selector) => {
      try {
        document.documentElement.matches(selector);
        return true;
      } catch (e) {
        return false;
      }
    });
    const joined = valid.join(', ');
    ignoreTest = joined ? (element) => element.closest(joined) !== null : () => false;
    return ignoreTest;
  }

  function isSecret(element) {
    const u = utils();
    return u ? u.isSecretField(element) : isElement(element) && String(element.type).toLowerCase() === 'password';
  }

  function targetInfo(node, cache) {
    if (!isElement(node)) return { selector: '', tag: 'unknown' };
    const info = { selector: utils() ? utils().generateSelector(node, cache) : '', tag: node.tagName.toLowerCase() };
    if (node.id) info.id = node.id;
    return info;
  }

  // The node's HTML as outerHTML writes it, only as far as it is kept, with
  // the values of secret fields blanked.
  function nodeInfo(element, cache, withSelector, max) {
    const info = {};
    if (withSelector) info.selector = utils() ? utils().generateSelector(element, cache) : '';
    info.tag = element.nodeName.toLowerCase();
    if (element.id) info.id = element.id;
    info.html = utils() ? utils().htmlStart(element, max) : '';
    return info;
  }

  function add(record) {
    history.push(record);
    queue.push(record);
    const over = queue.length - config.maxQueueSize;
    if (over > 0) {
      queue.splice(0, over);
      dropped += over;
    }
  }

  // ---- Highlighting ----

  function highlightElement(element, colour, duration) {
    if (!isElement(element) || !element.isConnected) return;
    pending.delete(element);
    pending.set(element, { colour: colour, duration: duration === undefined ? config.highlightDuration : duration });
    if (pending.size > MAX_PENDING_HIGHLIGHTS) pending.delete(pending.keys().next().value);
    if (!frameRequested) {
      frameRequested = true;
      requestAnimationFrame(drawHighlights);
    }
  }

  // Made again when the page removed it. It hangs off the root element,
  // outside the observed body, in document coordinates.
  function highlightLayer() {
    if (layer && layer.isConnected) return layer;
    layer = document.createElement('div');
    layer.id = LAYER_ID;
    layer.setAttribute('aria-hidden', 'true');
    layer.style.cssText = 'position: absolute; left: 0; top: 0; width: 0; height: 0; overflow: visible; ' +
      'pointer-events: none; z-index: 2147483644; margin: 0; padding: 0; border: 0;';
    document.documentElement.appendChild(layer);
    return layer;
  }

  // Once per frame: all positions are read first, then all boxes written, so
  // the page is laid out once however many elements changed. Elements out
  // of view get no box.
  function drawHighlights() {
    frameRequested = false;
    try {
      const work = Array.from(pending);
      pending.clear();
      const viewWidth = window.innerWidth;
      const viewHeight = window.innerHeight;
      const placed = [];
      for (const [element, h] of work) {
        if (!element.isConnected) continue;
        const r = element.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.bottom < 0 || r.right < 0 || r.top > viewHeight || r.left > viewWidth) continue;
        placed.push([element, h, r]);
      }
      if (!placed.length) return;
      const origin = highlightLayer().getBoundingClientRect();
      for (const [element, h, r] of placed) drawBox(element, h, r, origin);
    } catch (e) {
      // a failed highlight never disturbs the page
    }
  }

  function drawBox(element, h, r, origin) {
    let entry = boxes.get(element);
    if (!entry) {
      const box = document.createElement('div');
      box.className = '__korvane-mutation-highlight';
      entry = { box: box, timer: null };
      boxes.set(element, entry);
    }
    clearTimeout(entry.timer);
    const box = entry.box;
    box.style.cssText = 'position: absolute; box-sizing: border-box; pointer-events: none; margin: 0; ' +
      'transition: background-color 0.3s, outline-color 0.3s, opacity 0.3s; opacity: 1; ' +
      'left: ' + (r.left - origin.left) + 'px; top: ' + (r.top - origin.top) + 'px; ' +
      'width: ' + r.width + 'px; height: ' + r.height + 'px; background-color: ' + h.colour + '; ' +
      'outline: 2px solid ' + h.colour.replace(/0\.2\)\s*$/, '0.8)') + ';';
    if (box.parentNode !== layer) layer.appendChild(box);
    entry.timer = setTimeout(() => {
      box.style.opacity = '0';
      entry.timer = setTimeout(() => {
        box.remove();
        if (boxes.get(element) === entry) boxes.delete(element);
      }, FADE_MS);
    }, h.duration);
  }

  // ---- Capture ----

  // Only the records that can be kept are built: past the larger of the
  // history and queue sizes, the earlier changes of one batch would be
  // dropped at once, so they are only counted.
  function process(mutations) {
    if (!mutations || !mutations.length) return;
    const ignored = ignoredTest();
    const found = [];
    for (const m of mutations) {
      const now = Date.now();
      if (m.type === 'childList') {
        for (const node of m.addedNodes) {
          if (isElement(node) && !ignored(node)) found.push(['added', m, node, now]);
        }
        if (isElement(m.target) && ignored(m.target)) continue;
        for (const node of m.removedNodes) {
          if (isElement(node) && !ignored(node)) found.push(['removed', m, node, now]);
        }
      } else if (m.type === 'attributes') {
        const element = m.target;
        if (!isElement(element) || ignored(element)) continue;
        // A password field made a text field ("show password") stays secret.
        if (m.attributeName === 'type' && String(m.oldValue).toLowerCase() === 'password' && utils()) {
          utils().markSecretField(element);
        }
        found.push(['attributes', m, element, now]);
      }
    }
    const keep = Math.max(config.maxHistorySize, config.maxQueueSize);
    const skip = Math.max(0, found.length - keep);
    dropped += skip;
    const cache = utils() ? utils().selectorCache() : null;
    for (let i = skip; i < found.length; i++) {
      const [kind, m, node, now] = found[i];
      if (kind === 'added') {
        add({ mutation_type: 'added', target: targetInfo(m.target, cache), added: [nodeInfo(node, cache, true, 500)], timestamp: now });
        highlightElement(node, config.highlightAddedColor);
      } else if (kind === 'removed') {
        add({ mutation_type: 'removed', target: targetInfo(m.target, cache), removed: [nodeInfo(node, cache, false, 200)], timestamp: now });
      } else {
        let oldValue = m.oldValue;
        let newValue = node.getAttribute(m.attributeName);
        if (m.attributeName === 'value' && isSecret(node)) {
          oldValue = '';
          newValue = '';
        }
        add({
          mutation_type: 'attributes',
          target: targetInfo(node, cache),
          attribute: { name: m.attributeName, old_value: oldValue, new_value: newValue },
          timestamp: now,
        });
        highlightElement(node, config.highlightModifiedColor);
      }
    }
    if (history.length > config.maxHistorySize) history.splice(0, history.length - config.maxHistorySize);
  }

  function observe() {
    if (observing || !document.body) return;
    if (!observer) {
      observer = new MutationObserver((mutations) => {
        try {
          process(mutations);
        } catch (e) {
          // a faulty record never stops the observer
        }
      });
    }
    observer.observe(document.body, {
      childList: true,
      subtree: true,
      attributes: config.trackAttributes,
      attributeOldValue: config.trackAttributes,
      characterData: false,
    });
    observing = true;
  }

  // ---- Sending ----

  function sendBatch() {
    try {
      if (queue.length) {
        const events = queue.splice(0, config.sendBatchSize);
        const core = window.__korvane_core;
        if (core) core.send('mutations', { events: events });
      }
    } finally {
      setTimeout(sendBatch, config.sendInterval);
    }
  }

  // ---- Queries and control ----

  function getHistory(count) {
    const n = count === undefined ? 50 : count;
    return n > 0 ? history.slice(-n) : [];
  }

  function since(type, time) {
    const after = time === undefined ? 0 : time;
    return history.filter((r) => r.mutation_type === type && r.timestamp > after);
  }

  function highlightRecent(duration) {
    const span = duration === undefined ? 5000 : duration;
    const after = Date.now() - span;
    for (const r of history) {
      if (r.mutation_type !== 'added' || r.timestamp < after) continue;
      let element = null;
      try {
        element = document.querySelector(r.added[0].selector);
      } catch (e) {
        element = null;
      }
      if (element) highlightElement(element, config.highlightAddedColor);
    }
  }

  function clear() {
    history = [];
  }

  function pause() {
    if (!observing) return;
    process(observer.takeRecords());
    observer.disconnect();
    observing = false;
  }

  function resume() {
    observe();
  }

  function getQueueStats() {
    return { queued: queue.length, dropped: dropped };
  }

  if (document.body) observe();
  else document.addEventListener('DOMContentLoaded', observe);
  setTimeout(sendBatch, config.sendInterval);

  window.__korvane_mutations = {
    getHistory: getHistory,
    getAdded: (time) => since('added', time),
    getRemoved: (time) => since('removed', time),
    getModified: (time) => since('attributes', time),
    highlightRecent: highlightRecent,
    getQueueStats: getQueueStats,
    clear: clear,
    pause: pause,
    resume: resume,
    config: config,
  };
})();
