// Interaction tracking module
// Records what the user does in the page (clicks, keys, input, focus, scrolling, submits), samples the mouse path around clicks and key presses, keeps a local history and sends the records to the proxy in small batches.
(function() {
  'use strict';

  const EVENTS = ['click', 'dblclick', 'keydown', 'input', 'focus', 'blur', 'scroll', 'submit', 'contextmenu'];
  const MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta'];
  const KEPT_ATTRIBUTES = ['href', 'src', 'type', 'name', 'placeholder', 'role', 'aria-label'];

  const config = {
    maxHistorySize: 500,
    debounceScroll: 100,
    debounceInput: 300,
    truncateText: 100,
    mouseMoveWindow: 60000,
    mouseMoveInterval: 100,
    sendBatchSize: 10,
    sendInterval: 1000,
    // A page that never stops producing events must not grow the queue for
    // ever: past this many the oldest queued records are dropped (counted).
    maxQueueSize: 200,
  };

  let history = [];
  let mouseBuffer = [];
  const queue = [];
  let dropped = 0;
  let lastScroll = 0;
  const inputTimers = new Map();

  // The interaction clock: reset by every click and key press.
  let lastInteraction = 0;
  let lastSample = 0;
  let lastSampleElement = null;
  let lastSampleTarget = null;

  function utils() {
    return window.__korvane_utils;
  }

  function isElement(value) {
    return value !== null && typeof value === 'object' && value.nodeType === 1;
  }

  function cut(text, max) {
    return text.length > max ? text.substring(0, max) : text;
  }

  // Fields that were ever password fields, and those whose autocomplete
  // names a password or a one-time code, are secret.
  function isSecret(element) {
    const u = utils();
    if (u) return u.isSecretField(element);
    return isElement(element) && element.tagName === 'INPUT' && String(element.type).toLowerCase() === 'password';
  }

  // The text is read by a bounded walk (never innerText, which lays the page
  // out and walks the whole subtree: the root element on scroll, a whole
  // editor on each key).
  function targetInfo(element, cache) {
    const u = utils();
    const info = {
      selector: u ? u.generateSelector(element, cache) : '',
      tag: element.tagName.toLowerCase(),
    };
    if (element.id) info.id = element.id;
    info.classes = Array.from(element.classList || []).slice(0, 5);
    const text = u ? u.renderedTextStart(element, config.truncateText) : '';
    if (text) info.text = text;
    const attributes = {};
    let any = false;
    for (const name of KEPT_ATTRIBUTES) {
      if (element.hasAttribute(name)) {
        attributes[name] = element.getAttribute(name);
        any = true;
      }
    }
    if (any) info.attributes = attributes;
    return info;
  }

  function position(event) {
    return { client_x: event.clientX, client_y: event.clientY, page_x: event.pageX, page_y: event.pageY };
  }

  function enqueue(record) {
    queue.push(record);
    const over = queue.length - config.maxQueueSize;
    if (over > 0) {
      queue.splice(0, over);
      dropped += over;
    }
  }

  function add(record) {
    history.push(record);
    if (history.length > config.maxHistorySize) history.splice(0, history.length - config.maxHistorySize);
    enqueue(record);
  }

  function record(type, element, extra, cache) {
    const r = { event_type: type, target: targetInfo(element, cache), timestamp: Date.now() };
    if (extra) Object.assign(r, extra);
    add(r);
    return r;
  }

  function resetClock() {
    lastInteraction = Date.now();
    lastSample = 0;
    lastSampleElement = null;
  }

  function onInput(element, cache) {
    const key = utils() ? utils().generateSelector(element, cache) : element;
    clearTimeout(inputTimers.get(key));
    inputTimers.set(key, setTimeout(() => {
      inputTimers.delete(key);
      let value = '';
      if (!isSecret(element) && typeof element.value === 'string') value = cut(element.value, config.truncateText);
      else if (!isSecret(element) && element.isContentEditable && utils()) value = utils().textContentStart(element, config.truncateText);
      record('input', element, { value: value });
    }, config.debounceInput));
  }

  function handle(event) {
    try {
      const type = event.type;
      let element = event.target;
      if (type === 'scroll' && (element === document || element === window)) element = document.documentElement;
      if (!isElement(element)) return;
      // The system's own interface (the message panel and its draft, the
      // sketch) is not the page's.
      if (utils() && utils().isOwnElement(element)) return;
      // The selector of the target is made once per event.
      const cache = utils() ? utils().selectorCache() : null;
      switch (type) {
        case 'click':
        case 'dblclick':
        case 'contextmenu':
          if (type === 'click') resetClock();
          record(type, element, { position: position(event) }, cache);
          return;
        case 'keydown': {
          if (MODIFIER_KEYS.includes(event.key)) return;
          resetClock();
          const extra = {};
          if (!isSecret(element)) {
            const key = { key: event.key, code: event.code };
            if (event.ctrlKey) key.ctrl = true;
            if (event.altKey) key.alt = true;
            if (event.shiftKey) key.shift = true;
            if (event.metaKey) key.meta = true;
            extra.key = key;
          }
          record(type, element, extra, cache);
          return;
        }
        case 'input':
          onInput(element, cache);
          return;
        case 'scroll': {
          const now = Date.now();
          if (now - lastScroll < config.debounceScroll) return;
          lastScroll = now;
          record(type, element, { scroll_position: { x: window.scrollX, y: window.scrollY } }, cache);
          return;
        }
        default:
          if (type === 'focus') isSecret(element);  // a password field is remembered as one from here on
          record(type, element, undefined, cache);
      }
    } catch (e) {
      // a faulty record never breaks the page's own handlers
    }
  }

  function onMouseMove(event) {
    try {
      if (lastInteraction === 0) return;
      const now = Date.now();
      const sinceInteraction = now - lastInteraction;
      if (sinceInteraction > config.mouseMoveWindow) return;
      if (sinceInteraction - lastSample < config.mouseMoveInterval) return;
      lastSample = sinceInteraction;
      const sample = {
        event_type: 'mousemove',
        position: position(event),
        wall_time: now,
        interaction_time: sinceInteraction,
        timestamp: now,
      };
      // Consecutive samples over one element share its target record.
      if (isElement(event.target)) {
        if (event.target !== lastSampleElement) {
          lastSampleElement = event.target;
          lastSampleTarget = targetInfo(event.target);
        }
        sample.target = lastSampleTarget;
      }
      mouseBuffer.push(sample);
      const oldest = now - config.mouseMoveWindow;
      let stale = 0;
      while (stale < mouseBuffer.length && mouseBuffer[stale].wall_time < oldest) stale++;
      if (stale) mouseBuffer.splice(0, stale);
    } catch (e) {
      // as above
    }
  }

  // ---- Sending ----

  function sendBatch() {
    try {
      if (queue.length) {
        const events = queue.splice(0, config.sendBatchSize);
        const core = window.__korvane_core;
        if (core) core.send('interactions', { events: events });
      }
    } finally {
      setTimeout(sendBatch, config.sendInterval);
    }
  }

  // ---- Queries ----

  function getHistory(count) {
    const n = count === undefined ? 50 : count;
    return n > 0 ? history.slice(-n) : [];
  }

  function getLastClick() {
    for (let i = history.length - 1; i >= 0; i--) {
      if (history[i].event_type === 'click') return history[i];
    }
    return null;
  }

  function getClicksOn(text) {
    const needle = String(text);
    return history.filter((r) => r.event_type === 'click' && r.target.selector.includes(needle));
  }

  function getMouseTrail(timestamp, windowMs) {
    const span = windowMs === undefined ? 5000 : windowMs;
    return mouseBuffer.filter((s) => Math.abs(s.wall_time - timestamp) <= span);
  }

  function getMouseBuffer() {
    return mouseBuffer.slice();
  }

  function getLastClickContext(trailMs) {
    const click = getLastClick();
    if (!click) return null;
    return { click: click, mouseTrail: getMouseTrail(click.timestamp, trailMs === undefined ? 2000 : trailMs) };
  }

  function clear() {
    history = [];
    mouseBuffer = [];
  }

  function getQueueStats() {
    return { queued: queue.length, dropped: dropped };
  }

  // A password field that a "show password" toggle makes a text field stays
  // secret: every change of a type attribute away from password is seen here,
  // from the start of the page and whether or not mutation tracking runs.
  try {
    new MutationObserver((changes) => {
      for (const m of changes) {
        if (String(m.oldValue).toLowerCase() === 'password' && utils()) utils().markSecretField(m.target);
      }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['type'], attributeOldValue: true });
  } catch (e) {
    // no observer: fields are judged by their current type
  }

  for (const type of EVENTS) document.addEventListener(type, handle, true);
  document.addEventListener('mousemove', onMouseMove, true);
  setTimeout(sendBatch, config.sendInterval);

  window.__korvane_interactions = {
    getHistory: getHistory,
    getLastClick: getLastClick,
    getClicksOn: getClicksOn,
    getMouseTrail: getMouseTrail,
    getMouseBuffer: getMouseBuffer,
    getLastClickContext: getLastClickContext,
    getQueueStats: getQueueStats,
    clear: clear,
    config: config,
  };
})();
