// Capture module
// Snapshots of the page: its HTML with a hash, an element's styles, storage and cookies, and resource timings.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  // 31-based rolling hash over UTF-16 code units in signed 32-bit arithmetic,
  // so that two snapshots can be compared without sending both.
  function hashText(text) {
    let hash = 0;
    for (let i = 0; i < text.length; i++) {
      hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
    }
    return hash.toString(16);
  }

  function captureDOM() {
    try {
      const snapshot = document.documentElement.outerHTML;
      return {
        snapshot: snapshot,
        size: snapshot.length,
        url: window.location.href,
        timestamp: Date.now(),
        hash: hashText(snapshot),
      };
    } catch (e) {
      return failure(e);
    }
  }

  function captureStyles(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const style = window.getComputedStyle(element);
      const computed = {};
      for (let i = 0; i < style.length; i++) {
        const name = style.item(i);
        computed[name] = style.getPropertyValue(name);
      }
      return {
        selector: utils().generateSelector(element),
        computed: computed,
        inline: element.style ? element.style.cssText : '',
        timestamp: Date.now(),
      };
    } catch (e) {
      return failure(e);
    }
  }

  // Sandboxed frames and blocked storage throw on access.
  function readStorage(name) {
    try {
      const storage = window[name];
      const entries = {};
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        entries[key] = storage.getItem(key);
      }
      return entries;
    } catch (e) {
      return { error: 'Access denied' };
    }
  }

  function readCookies() {
    try {
      return document.cookie;
    } catch (e) {
      return '';
    }
  }

  // keys: a list of "localStorage", "sessionStorage" and "cookies" (a single
  // name counts as a list of one); without it everything is captured.
  function captureState(keys) {
    try {
      let wanted = null;
      if (Array.isArray(keys)) wanted = keys;
      else if (typeof keys === 'string') wanted = [keys];
      const wants = (key) => wanted === null || wanted.includes(key);
      const result = { timestamp: Date.now(), url: window.location.href };
      if (wants('localStorage')) result.localStorage = readStorage('localStorage');
      if (wants('sessionStorage')) result.sessionStorage = readStorage('sessionStorage');
      if (wants('cookies')) result.cookies = readCookies();
      return result;
    } catch (e) {
      return failure(e);
    }
  }

  function captureNetwork() {
    try {
      const resources = performance.getEntriesByType('resource').map((entry) => ({
        name: entry.name,
        type: entry.initiatorType,
        duration: Math.round(entry.duration),
        startTime: Math.round(entry.startTime),
        size: entry.transferSize || 0,
      }));
      return { resources: resources, count: resources.length, timestamp: Date.now() };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_capture = {
    captureDOM: captureDOM,
    captureStyles: captureStyles,
    captureState: captureState,
    captureNetwork: captureNetwork,
  };
})();
