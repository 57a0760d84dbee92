// API assembly module
// Gathers the other modules into window.__korvane, the one object the AI assistant and the developer's console call, and adds logging, composite diagnostics, the connection status and screenshots.
(function() {
  'use strict';

  const PREFIX = '[Korvane]';

  const core = window.__korvane_core;
  const utils = window.__korvane_utils;
  const overlay = window.__korvane_overlay;
  const inspection = window.__korvane_inspection;
  const tree = window.__korvane_tree;
  const visual = window.__korvane_visual;
  const layout = window.__korvane_layout;
  const interactive = window.__korvane_interactive;
  const capture = window.__korvane_capture;
  const accessibility = window.__korvane_accessibility;
  const audit = window.__korvane_audit;
  const interactions = window.__korvane_interactions;
  const mutations = window.__korvane_mutations;
  const voice = window.__korvane_voice;
  const indicator = window.__korvane_indicator;
  const sketch = window.__korvane_sketch;
  const toast = window.__korvane_toast;

  // ---- Members taken from the other modules ----

  // A page whose bundle lacks a module (or a module lacking a function) still
  // gets every member, so a call answers with a readable error object, as the
  // primitives do, instead of "is not a function".
  function missing(moduleName) {
    return function() {
      return { error: moduleName + ' module not available' };
    };
  }

  // The same for functions that answer through a promise.
  function missingAsync(moduleName) {
    return function() {
      return Promise.reject(new Error(moduleName + ' module not available'));
    };
  }

  function pick(mod, moduleName, name, async) {
    const fn = mod ? mod[name] : undefined;
    if (typeof fn === 'function') return fn;
    return async ? missingAsync(moduleName) : missing(moduleName);
  }

  // A sub-object whose members are the module's functions under their API
  // names (api name -> module function name).
  function subObject(mod, moduleName, names) {
    const out = {};
    for (const [apiName, fnName] of Object.entries(names)) {
      out[apiName] = pick(mod, moduleName, fnName, false);
    }
    return out;
  }

  function byName(list) {
    const names = {};
    for (const name of list) names[name] = name;
    return names;
  }

  const inspectionFns = subObject(inspection, 'inspection', byName([
    'getElementInfo', 'getPosition', 'getComputed', 'getBox', 'getLayout',
    'getContainer', 'getStacking', 'getTransform', 'getOverflow',
  ]));
  const treeFns = subObject(tree, 'tree', byName(['walkChildren', 'walkParents', 'findAncestor']));
  const visualFns = subObject(visual, 'visual', byName(['isVisible', 'isInViewport', 'checkOverlap']));
  const layoutFns = subObject(layout, 'layout', byName(['findOverflows', 'findStackingContexts', 'findOffscreen']));
  const overlayFns = subObject(overlay, 'overlay', byName(['highlight', 'removeHighlight', 'clearAllOverlays']));
  const interactiveFns = {
    selectElement: pick(interactive, 'interactive', 'selectElement', true),
    waitForElement: pick(interactive, 'interactive', 'waitForElement', true),
    ask: pick(interactive, 'interactive', 'ask', true),
    measureBetween: pick(interactive, 'interactive', 'measureBetween', false),
  };
  const captureFns = subObject(capture, 'capture', byName(['captureDOM', 'captureStyles', 'captureState', 'captureNetwork']));
  const accessibilityFns = subObject(accessibility, 'accessibility', byName([
    'getA11yInfo', 'getContrast', 'getTabOrder', 'getScreenReaderText', 'auditAccessibility',
  ]));
  const auditFns = subObject(audit, 'audit', byName(['auditDOMComplexity', 'auditCSS', 'auditSecurity', 'auditPageQuality']));

  // The tracking objects are exposed whole; without their module, a stand-in
  // with the documented methods.
  const interactionsApi = interactions || subObject(null, 'interaction tracking', byName([
    'getHistory', 'getLastClick', 'getClicksOn', 'getMouseTrail', 'getLastClickContext', 'clear',
  ]));
  const mutationsApi = mutations || subObject(null, 'mutation tracking', byName([
    'getHistory', 'getAdded', 'getRemoved', 'getModified', 'highlightRecent', 'clear', 'pause', 'resume',
  ]));
  const indicatorApi = subObject(indicator, 'indicator', byName(['show', 'hide', 'toggle', 'togglePanel', 'destroy']));
  const sketchApi = subObject(sketch, 'sketch', {
    open: 'init',
    close: 'close',
    toggle: 'toggle',
    save: 'saveAndSend',
    toJSON: 'toJSON',
    fromJSON: 'fromJSON',
    toDataURL: 'toDataURL',
    setTool: 'setTool',
    undo: 'undo',
    redo: 'redo',
    clear: 'clearAll',
  });
  const voiceApi = subObject(voice, 'voice', byName([
    'init', 'start', 'stop', 'toggle', 'setMode', 'getStatus', 'configure', 'isSupported',
  ]));

  function toastNotInitialized() {
    console.warn('Toast not initialized');
  }

  const toastApi = toast || {
    show: toastNotInitialized,
    success: toastNotInitialized,
    error: toastNotInitialized,
    warning: toastNotInitialized,
    info: toastNotInitialized,
    dismiss: function() {},
    dismissAll: function() {},
    configure: function() {},
  };

  // ---- Logging ----

  // String() throws for objects without a prototype; a log call never may.
  function text(value) {
    try {
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }

  function log(message, level, data) {
    if (!core) return;
    core.send('custom_log', {
      level: level || 'info',
      message: text(message),
      data: data === undefined || data === null ? {} : data,
      timestamp: Date.now(),
    });
  }

  // ---- Composite diagnostics ----

  function errorMessage(e) {
    return e && e.message ? e.message : text(e);
  }

  function resolve(selector) {
    return utils && typeof utils.resolveElement === 'function' ? utils.resolveElement(selector) : null;
  }

  function inspect(selector) {
    try {
      if (!utils) return { error: 'utils module not available' };
      const el = resolve(selector);
      if (!el) return { error: 'Element not found' };
      return {
        info: inspectionFns.getElementInfo(el),
        position: inspectionFns.getPosition(el),
        box: inspectionFns.getBox(el),
        layout: inspectionFns.getLayout(el),
        stacking: inspectionFns.getStacking(el),
        container: inspectionFns.getContainer(el),
        visibility: visualFns.isVisible(el),
        viewport: visualFns.isInViewport(el),
      };
    } catch (e) {
      return { error: errorMessage(e) };
    }
  }

  function diagnoseLayout(selector) {
    try {
      const result = {
        overflows: layoutFns.findOverflows(),
        stackingContexts: layoutFns.findStackingContexts(),
        offscreen: layoutFns.findOffscreen(),
      };
      if (selector) {
        if (!utils) {
          result.element = { error: 'utils module not available' };
        } else {
          const el = resolve(selector);
          result.element = el
            ? { selector: utils.generateSelector(el), stacking: inspectionFns.getStacking(el) }
            : { error: 'Element not found' };
        }
      }
      return result;
    } catch (e) {
      return { error: errorMessage(e) };
    }
  }

  // ---- Connection ----

  function isConnected() {
    return !!(core && core.isConnected());
  }

  function getStatus() {
    const ws = core ? core.ws() : null;
    if (!ws) return 'not_initialized';
    switch (ws.readyState) {
      case WebSocket.CONNECTING: return 'connecting';
      case WebSocket.OPEN: return 'connected';
      case WebSocket.CLOSING: return 'closing';
      case WebSocket.CLOSED: return 'closed';
      default: return 'unknown';
    }
  }

  // ---- Screenshot ----

  // The library loads without blocking the page: a screenshot asked for
  // before it arrived waits for it, this long at most.
  const LIBRARY_WAIT_MS = 10000;

  function screenshotLibrary() {
    if (utils && typeof utils.screenshotLibrary === 'function') return utils.screenshotLibrary(LIBRARY_WAIT_MS);
    return Promise.resolve(typeof window.html2canvas === 'function' ? window.html2canvas : null);
  }

  function screenshot(name, selector) {
    return screenshotLibrary().then((render) => new Promise((resolvePromise, reject) => {
      if (typeof render !== 'function') {
        reject(new Error('html2canvas not loaded'));
        return;
      }
      // A lone argument that reads as a selector is one.
      if (!selector && typeof name === 'string' && /^[.#[]/.test(name)) {
        selector = name;
        name = '';
      }
      if (!name) name = 'screenshot_' + Date.now();

      let target = document.body;
      if (selector) {
        try {
          target = document.querySelector(selector);
        } catch (e) {
          reject(new Error('Invalid selector: ' + selector + ' - ' + errorMessage(e)));
          return;
        }
        if (!target) {
          reject(new Error('Element not found: ' + selector));
          return;
        }
      }

      const options = {
        allowTaint: true,
        useCORS: true,
        logging: false,
        scrollX: -window.scrollX,
        scrollY: -window.scrollY,
      };
      if (target === document.body) {
        options.windowWidth = document.documentElement.scrollWidth;
        options.windowHeight = document.documentElement.scrollHeight;
      }

      let rendering;
      try {
        rendering = Promise.resolve(render(target, options));
      } catch (e) {
        reject(e);
        return;
      }
      rendering.then((canvas) => {
        const where = selector || 'body';
        if (core) {
          core.send('screenshot', {
            name: name,
            data: canvas.toDataURL('image/png'),
            width: canvas.width,
            height: canvas.height,
            format: 'png',
            selector: where,
            timestamp: Date.now(),
          });
        }
        resolvePromise({ name: name, width: canvas.width, height: canvas.height, selector: where });
      }, reject);
    }));
  }

  window.__korvane = {
    log: log,
    debug: (message, data) => log(message, 'debug', data),
    info: (message, data) => log(message, 'info', data),
    warn: (message, data) => log(message, 'warn', data),
    error: (message, data) => log(message, 'error', data),

    ...inspectionFns,
    ...treeFns,
    ...visualFns,
    ...layoutFns,
    ...overlayFns,
    ...interactiveFns,
    ...captureFns,
    ...accessibilityFns,
    ...auditFns,

    interactions: interactionsApi,
    mutations: mutationsApi,
    indicator: indicatorApi,
    sketch: sketchApi,
    voice: voiceApi,

    inspect: inspect,
    diagnoseLayout: diagnoseLayout,
    isConnected: isConnected,
    getStatus: getStatus,
    screenshot: screenshot,
    toast: toastApi,
  };

  console.log(PREFIX + ' API available at window.__korvane');
  console.log(PREFIX + ' Usage:');
  console.log("  __korvane.log('message', 'info', {key: 'value'})");
  console.log("  __korvane.screenshot('name')");
  console.log('  __korvane.interactions.getLastClickContext()');
  console.log('  __korvane.mutations.highlightRecent(5000)');
  console.log('  __korvane.indicator.toggle()');
  console.log('  __korvane.sketch.open()');
  console.log("  __korvane.toast.success('Saved', 'Done')");
})();
