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

  function utils() {
    return window.__korvane_utils;
  }

  function isElement(value) {
    return value !== null && typeof value === 'object' && value.nodeType === 1;
  }

  function cut(text, max) {
    return text.length > max ? text.substring(0, max) : text;
  }

  function isPassword(element) {
    return isElement(element) && element.tagName === 'INPUT' && String(element.type).toLowerCase() === 'password';
  }

  function targetInfo(element) {
    const info = {
      selector: utils() ? utils().generateSelector(element) : '',
      tag: element.tagName.toLowerCase(),
    };
    if (element.id) info.id = element.id;
    info.classes = Array.from(element.classList || []).slice(0, 5);
    let text = '';
    try {
      text = typeof element.innerText === 'string' ? element.innerText : element.textContent || '';
    } catch (e) {
      text = '';
    }
    text = cut(text.trim(), config.truncateText);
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

  function record(type, element, extra) {
    const r = { event_type: type, target: targetInfo(element), timestamp: Date.now() };
    if (extra) Object.assign(r, extra);
    add(r);
    return r;
  }

  function resetClock() {
    lastInteraction = Date.now();
    lastSample = 0;
  }

  function onInput(element) {
    const key = utils() ? utils().generateSelector(element) : element;
    clearTimeout(inputTimers.get(key));
    inputTimers.set(key, setTimeout(() => {
      inputTimers.delete(key);
      let value = '';
      if (!isPassword(element) && typeof element.value === 'string') value = cut(element.value, config.truncateText);
      else if (!isPassword(element) && element.isContentEditable) value = cut(element.textContent || '', config.truncateText);
      record('input', element, { value: value });
    }, config.debounceInput));
  }

  function handle(event) {
    try {
      const type = event.type;
      let element = event.target;
      if (type === 'scroll' && (element === document || element === window)) element = document.documentElement;
      if (!isElement(element)) return;
      switch (type) {
        case 'click':
        case 'dblclick':
        case 'contextmenu':
          if (type === 'click') resetClock();
          record(type, element, { position: position(event) });
          return;
        case 'keydown': {
          if (MODIFIER_KEYS.includes(event.key)) return;
          resetClock();
          const extra = {};
          if (!isPassword(element)) {
            const key = { key: event.key, code: event.code };
            if (event.ctrlKey) key.ctrl = true;
            if (event.altKey) key.alt = true;
            if (event.shiftKey) key.shift = true;
            if (event.metaKey) key.meta = true;
            extra.key = key;
          }
          record(type, element, extra);
          return;
        }
        case 'input':
          onInput(element);
          return;
        case 'scroll': {
          const now = Date.now();
          if (now - lastScroll < config.debounceScroll) return;
          lastScroll = now;
          record(type, element, { scroll_position: { x: window.scrollX, y: window.scrollY } });
          return;
        }
        default:
          record(type, element);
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
      if (isElement(event.target)) sample.target = targetInfo(event.target);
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
