// Core module
// Gives the tab its session id, keeps the metrics WebSocket to the proxy, reports errors and load performance, and runs the code the proxy sends.
(function() {
  'use strict';

  const PREFIX = '[Korvane]';
  const METRICS_PATH = '/__korvane_metrics';
  const COOKIE_NAME = '__korvane_sid';
  const STORAGE_KEY = '__korvane_session_id';
  // Reconnection delays double from the first to the last and stay there
  // for as long as the page is open.
  const RECONNECT_FIRST_MS = 1000;
  const RECONNECT_MAX_MS = 30000;
  const MAX_RESOURCES = 50;

  let ws = null;
  let reconnectAttempts = 0;
  let reconnectTimer = null;
  let sessionId = null;
  const messageHandlers = [];
  const connectionHandlers = [];

  // ---- Session id ----

  function newSessionId() {
    return 'sess-' + Date.now().toString(36) + '-' + Math.random().toString(36).substring(2, 11);
  }

  // Cookies can be refused (sandboxed frames throw): the id then lives in
  // memory only.
  function readCookie() {
    try {
      const prefix = COOKIE_NAME + '=';
      for (const part of document.cookie.split(';')) {
        const item = part.trim();
        if (item.startsWith(prefix)) return item.substring(prefix.length) || null;
      }
    } catch (e) {
      // unreadable: treated as absent
    }
    return null;
  }

  // A session cookie for the whole site, so that every HTTP request of the tab
  // tells the proxy which tab it comes from.
  function writeCookie(id) {
    try {
      document.cookie = COOKIE_NAME + '=' + id + '; path=/; SameSite=Lax';
    } catch (e) {
      // refused: the proxy then only sees the id in the metrics messages
    }
  }

  function getOrCreateSessionId() {
    if (sessionId) return sessionId;
    let id = null;
    let storage = null;
    try {
      storage = window.sessionStorage;
      id = storage.getItem(STORAGE_KEY);
      if (!id) {
        id = newSessionId();
        storage.setItem(STORAGE_KEY, id);
      }
    } catch (e) {
      storage = null;
    }
    if (storage) {
      writeCookie(id);
    } else {
      // Without session storage the cookie carries the id, shared by the tabs.
      id = readCookie();
      if (!id) {
        id = newSessionId();
        writeCookie(id);
      }
    }
    sessionId = id;
    return sessionId;
  }

  // ---- Sending ----

  function isOpen() {
    return ws !== null && ws.readyState === WebSocket.OPEN;
  }

  // True when the message was handed to the open socket; a closed socket
  // drops it.
  function send(type, data) {
    if (!isOpen()) return false;
    try {
      ws.send(JSON.stringify({
        type: type,
        data: data === undefined || data === null ? {} : data,
        url: window.location.href,
        session_id: getOrCreateSessionId(),
      }));
      return true;
    } catch (e) {
      console.error(PREFIX + ' Failed to send metric:', e);
      return false;
    }
  }

  function sendBinary(data) {
    if (!isOpen()) return;
    try {
      ws.send(data);
    } catch (e) {
      console.error(PREFIX + ' Failed to send metric:', e);
    }
  }

  function onMessage(handler) {
    if (typeof handler === 'function') messageHandlers.push(handler);
  }

  // Handlers hear true when the channel opens and false when an open
  // channel closes.
  function onConnectionChange(handler) {
    if (typeof handler === 'function') connectionHandlers.push(handler);
  }

  function notifyConnection(open) {
    for (const handler of connectionHandlers) {
      try {
        handler(open);
      } catch (e) {
        console.error(PREFIX + ' Connection handler error:', e);
      }
    }
  }

  // ---- Executing code ----

  // String() throws for symbols in concatenation and for objects without a
  // prototype; neither may stop a report.
  function plainString(value) {
    try {
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }

  function resultText(value) {
    if (value === undefined) return 'undefined';
    if (value === null) return 'null';
    if (typeof value === 'function') return Function.prototype.toString.call(value);
    if (typeof value === 'object') {
      try {
        const json = JSON.stringify(value, null, 2);
        if (json !== undefined) return json;
      } catch (e) {
        // cycles and the like: plain form below
      }
    }
    return plainString(value);
  }

  function errorText(err) {
    const text = plainString(err);
    let stack = null;
    try {
      stack = err !== null && err !== undefined ? err.stack : null;
    } catch (e) {
      stack = null;
    }
    return stack ? text + '\n' + stack : text;
  }

  // Runs the code as a program in this module's scope and returns the value of
  // its last expression. The code is read from arguments so that no local
  // name of this function hides a page global, and `this` is the window as in
  // a page script.
  function evaluate() {
    return eval(arguments[0]);
  }

  function executeCode(id, code) {
    const start = performance.now();
    const report = (result, error) => {
      send('execution', {
        exec_id: id,
        result: result,
        error: error,
        duration: performance.now() - start,
        timestamp: Date.now(),
      });
    };
    let value;
    try {
      value = evaluate.call(window, String(code));
    } catch (err) {
      report('', errorText(err));
      return;
    }
    let thenable = false;
    try {
      thenable = value !== null && (typeof value === 'object' || typeof value === 'function') &&
        typeof value.then === 'function';
    } catch (e) {
      thenable = false;
    }
    if (!thenable) {
      report(resultText(value), '');
      return;
    }
    Promise.resolve(value).then(
      (settled) => report(resultText(settled), ''),
      (err) => report('', errorText(err)));
  }

  // ---- Receiving ----

  function handleServerMessage(raw) {
    let message;
    try {
      message = JSON.parse(raw);
    } catch (e) {
      console.error(PREFIX + ' Failed to parse server message:', e);
      return;
    }
    if (message !== null && typeof message === 'object' && message.type === 'execute') {
      executeCode(message.id, message.code);
    }
    for (const handler of messageHandlers) {
      try {
        handler(message);
      } catch (e) {
        console.error(PREFIX + ' Message handler error:', e);
      }
    }
  }

  // ---- Load performance ----

  function capturePerformance() {
    setTimeout(() => {
      try {
        const perf = window.performance;
        if (!perf || typeof perf.getEntriesByType !== 'function') return;
        const nav = perf.getEntriesByType('navigation')[0];
        let data;
        if (nav) {
          // Navigation entries count from the time origin, the navigation start.
          data = {
            navigation_start: Math.round(perf.timeOrigin),
            dom_content_loaded: Math.round(nav.domContentLoadedEventEnd),
            load_event_end: Math.round(nav.loadEventEnd),
            dom_interactive: Math.round(nav.domInteractive),
            dom_complete: Math.round(nav.domComplete),
          };
        } else if (perf.timing && perf.timing.navigationStart) {
          const t = perf.timing;
          data = {
            navigation_start: t.navigationStart,
            dom_content_loaded: t.domContentLoadedEventEnd - t.navigationStart,
            load_event_end: t.loadEventEnd - t.navigationStart,
            dom_interactive: t.domInteractive - t.navigationStart,
            dom_complete: t.domComplete - t.navigationStart,
          };
        } else {
          return;
        }
        data.timestamp = Date.now();

        for (const entry of perf.getEntriesByType('paint')) {
          if (entry.name === 'first-paint') data.first_paint = Math.round(entry.startTime);
          if (entry.name === 'first-contentful-paint') data.first_contentful_paint = Math.round(entry.startTime);
        }

        const resources = perf.getEntriesByType('resource').slice(0, MAX_RESOURCES);
        if (resources.length > 0) {
          data.resources = resources.map((r) => ({
            name: r.name,
            duration: Math.round(r.duration),
            size: r.transferSize || 0,
          }));
        }
        send('performance', data);
      } catch (e) {
        console.error(PREFIX + ' Failed to capture performance:', e);
      }
    }, 100);
  }

  function sendPerformanceReport() {
    if (document.readyState === 'complete') {
      capturePerformance();
    } else {
      window.addEventListener('load', capturePerformance, { once: true });
    }
  }

  // ---- Connection ----

  function metricsURL() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + window.location.host + METRICS_PATH;
  }

  function connect() {
    if (reconnectTimer !== null) {
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
    let socket;
    try {
      socket = new WebSocket(metricsURL());
    } catch (e) {
      console.error(PREFIX + ' Failed to create WebSocket:', e);
      return;
    }
    ws = socket;
    let opened = false;
    socket.onopen = () => {
      console.log(PREFIX + ' Metrics connection established');
      opened = true;
      reconnectAttempts = 0;
      sendPerformanceReport();
      notifyConnection(true);
    };
    socket.onmessage = (event) => handleServerMessage(event.data);
    socket.onerror = (event) => {
      console.error(PREFIX + ' Metrics connection error:', event);
    };
    socket.onclose = () => {
      console.log(PREFIX + ' Metrics connection closed');
      if (opened) notifyConnection(false);
      if (ws === socket) scheduleReconnect();
    };
  }

  // One timer at a time; the delay doubles with each failed attempt up to
  // the cap, and a successful open starts over.
  function scheduleReconnect() {
    if (reconnectTimer !== null) return;
    const delay = Math.min(RECONNECT_MAX_MS, RECONNECT_FIRST_MS * Math.pow(2, Math.min(reconnectAttempts, 16)));
    reconnectAttempts++;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, delay);
  }

  // A tab shown again or a network back (after a laptop's sleep, say) tries
  // at once rather than waiting out the delay.
  function reconnectNow() {
    // A closing socket reconnects by itself once closed.
    if (ws !== null && ws.readyState !== WebSocket.CLOSED) return;
    connect();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') reconnectNow();
  });
  window.addEventListener('online', reconnectNow);

  // ---- Error reports ----

  window.addEventListener('error', (event) => {
    const err = event.error;
    let stack = '';
    try {
      stack = err && err.stack ? String(err.stack) : '';
    } catch (e) {
      stack = '';
    }
    send('error', {
      message: event.message,
      source: event.filename,
      lineno: event.lineno,
      colno: event.colno,
      error: err !== undefined && err !== null ? plainString(err) : '',
      stack: stack,
      timestamp: Date.now(),
    });
  });

  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    let stack = '';
    try {
      stack = reason && reason.stack ? String(reason.stack) : '';
    } catch (e) {
      stack = '';
    }
    send('error', {
      message: 'Unhandled Promise Rejection: ' + plainString(reason),
      source: '',
      lineno: 0,
      colno: 0,
      error: reason !== undefined && reason !== null ? plainString(reason) : '',
      stack: stack,
      timestamp: Date.now(),
    });
  });

  window.__korvane_core = {
    send: send,
    sendBinary: sendBinary,
    onMessage: onMessage,
    onConnectionChange: onConnectionChange,
    ws: () => ws,
    isConnected: isOpen,
    getSessionId: getOrCreateSessionId,
  };

  getOrCreateSessionId();
  connect();
})();
