// Mutation tracking module
// Watches the DOM for added, removed and changed elements, briefly colours what changed, keeps a local history and sends the records to the proxy in small batches.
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

  const HIGHLIGHT_PROPERTIES = ['backgroundColor', 'outline', 'transition'];
  const PASSWORD_SELECTOR = 'input[type="password" i]';

  let history = [];
  const queue = [];
  let dropped = 0;
  let observer = null;
  let observing = false;
  // One entry per highlighted element: the inline values it had before the
  // first highlight, the values the highlight set, and the pending restore.
  const highlights = new Map();

  function utils() {
    return window.__korvane_utils;
  }

  function isElement(value) {
    return value !== null && typeof value === 'object' && value.nodeType === 1;
  }

  function selectorOf(element) {
    return utils() ? utils().generateSelector(element) : '';
  }

  function isIgnored(element) {
    for (const selector of config.ignoreSelectors) {
      try {
        if (element.matches(selector) || element.closest(selector)) return true;
      } catch (e) {
        // an invalid selector ignores nothing
      }
    }
    return false;
  }

  function isPassword(element) {
    return isElement(element) && element.tagName === 'INPUT' && String(element.type).toLowerCase() === 'password';
  }

  // The node's HTML with the values of password fields blanked, as the input
  // records blank them.
  function safeHTML(element, max) {
    let html = withoutHighlights(element, () => element.outerHTML || '');
    if (isPassword(element) || (element.querySelector && element.querySelector(PASSWORD_SELECTOR))) {
      const copy = element.cloneNode(true);
      const fields = Array.from(copy.querySelectorAll(PASSWORD_SELECTOR));
      if (isPassword(copy)) fields.push(copy);
      for (const field of fields) {
        if (field.hasAttribute('value')) field.setAttribute('value', '');
      }
      html = copy.outerHTML;
    }
    return html.length > max ? html.substring(0, max) : html;
  }

  // Runs read with the highlighted elements inside the node shown in their
  // own inline styles, so that recorded HTML never carries a highlight.
  function withoutHighlights(node, read) {
    const inside = [];
    for (const [element, entry] of highlights) {
      if (entry.applied && (element === node || node.contains(element))) inside.push([element, entry]);
    }
    if (!inside.length) return read();
    let result;
    ownWrite(() => {
      const now = inside.map(([element]) => current(element));
      for (const [element, entry] of inside) setStyle(element, entry.original, entry.hadStyle);
      try {
        result = read();
      } finally {
        inside.forEach(([element], i) => setStyle(element, now[i]));
      }
    });
    return result;
  }

  // An element that had no style attribute gets none back (not an empty one).
  // A style text of a highlighted element as the page has it: the values
  // the highlight set replaced by the element's own.
  function unhighlighted(text, entry) {
    if (text === null || !entry.applied) return text;
    const scratch = document.createElement('div');
    scratch.setAttribute('style', text);
    for (const p of HIGHLIGHT_PROPERTIES) {
      if (scratch.style[p] === entry.applied[p]) scratch.style[p] = entry.original[p];
    }
    return scratch.getAttribute('style');
  }

  function setStyle(element, values, hadStyle) {
    for (const p of HIGHLIGHT_PROPERTIES) element.style[p] = values[p];
    if (hadStyle === false && element.getAttribute('style') === '') element.removeAttribute('style');
  }

  function targetInfo(node) {
    if (!isElement(node)) return { selector: '', tag: 'unknown' };
    const info = { selector: selectorOf(node), tag: node.tagName.toLowerCase() };
    if (node.id) info.id = node.id;
    return info;
  }

  function nodeInfo(element, withSelector, max) {
    const info = {};
    if (withSelector) info.selector = selectorOf(element);
    info.tag = element.nodeName.toLowerCase();
    if (element.id) info.id = element.id;
    info.html = safeHTML(element, max);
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

  // Changes made here to inline styles are taken out of the observer's queue
  // at once, so they are neither recorded nor highlighted again; whatever
  // the page changed before is handled first.
  function ownWrite(fn) {
    if (observer && observing) process(observer.takeRecords());
    fn();
    if (observer && observing) observer.takeRecords();
  }

  function current(element) {
    const values = {};
    for (const p of HIGHLIGHT_PROPERTIES) values[p] = element.style[p];
    return values;
  }

  function highlightElement(element, colour, duration) {
    if (!isElement(element) || !element.isConnected || !element.style) return;
    const ms = duration === undefined ? config.highlightDuration : duration;
    ownWrite(() => {
      let entry = highlights.get(element);
      if (!entry) {
        entry = {
          original: current(element),
          hadStyle: element.hasAttribute('style'),
          applied: null,
          timer: null,
          transitionTimer: null,
        };
        highlights.set(element, entry);
      } else {
        // The page changed a property since the highlight set it: its value
        // is the one to come back to.
        const now = current(element);
        for (const p of HIGHLIGHT_PROPERTIES) {
          if (entry.applied && now[p] !== entry.applied[p]) entry.original[p] = now[p];
        }
        clearTimeout(entry.timer);
        clearTimeout(entry.transitionTimer);
      }
      element.style.transition = 'background-color 0.3s, outline 0.3s';
      element.style.backgroundColor = colour;
      element.style.outline = '2px solid ' + colour.replace(/0\.2\)\s*$/, '0.8)');
      entry.applied = current(element);
      entry.timer = setTimeout(() => restore(element, entry), ms);
    });
  }

  // Each property goes back to its original only when the page has not set
  // it since.
  function restore(element, entry) {
    ownWrite(() => {
      for (const p of ['backgroundColor', 'outline']) {
        if (element.style[p] === entry.applied[p]) element.style[p] = entry.original[p];
      }
      entry.applied = current(element);
    });
    entry.transitionTimer = setTimeout(() => {
      ownWrite(() => {
        if (element.style.transition === entry.applied.transition) element.style.transition = entry.original.transition;
        if (!entry.hadStyle && element.getAttribute('style') === '') element.removeAttribute('style');
      });
      if (highlights.get(element) === entry) highlights.delete(element);
    }, 300);
  }

  // ---- Capture ----

  function process(mutations) {
    if (!mutations || !mutations.length) return;
    const highlightsToDo = [];
    for (const m of mutations) {
      const now = Date.now();
      if (m.type === 'childList') {
        for (const node of m.addedNodes) {
          if (!isElement(node) || isIgnored(node)) continue;
          add({
            mutation_type: 'added',
            target: targetInfo(m.target),
            added: [nodeInfo(node, true, 500)],
            timestamp: now,
          });
          highlightsToDo.push([node, config.highlightAddedColor]);
        }
        for (const node of m.removedNodes) {
          if (!isElement(node)) continue;
          if (isIgnored(node) || (isElement(m.target) && isIgnored(m.target))) continue;
          add({
            mutation_type: 'removed',
            target: targetInfo(m.target),
            removed: [nodeInfo(node, false, 200)],
            timestamp: now,
          });
        }
      } else if (m.type === 'attributes') {
        const element = m.target;
        if (!isElement(element) || isIgnored(element)) continue;
        let oldValue = m.oldValue;
        let newValue = element.getAttribute(m.attributeName);
        if (m.attributeName === 'value' && isPassword(element)) {
          oldValue = '';
          newValue = '';
        } else if (m.attributeName === 'style' && highlights.has(element)) {
          oldValue = unhighlighted(oldValue, highlights.get(element));
          newValue = unhighlighted(newValue, highlights.get(element));
        }
        add({
          mutation_type: 'attributes',
          target: targetInfo(element),
          attribute: { name: m.attributeName, old_value: oldValue, new_value: newValue },
          timestamp: now,
        });
        highlightsToDo.push([element, config.highlightModifiedColor]);
      }
    }
    if (history.length > config.maxHistorySize) history.splice(0, history.length - config.maxHistorySize);
    for (const [element, colour] of highlightsToDo) highlightElement(element, colour);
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
