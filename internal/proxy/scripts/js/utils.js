// Utils module
// Element resolution, selector generation and the style helpers that the diagnostic modules share.
(function() {
  'use strict';

  const DEFAULT_PROPERTIES = [
    'display', 'position', 'zIndex', 'opacity', 'visibility', 'width', 'height',
    'top', 'left', 'right', 'bottom', 'margin', 'padding', 'border', 'backgroundColor', 'color',
  ];

  // By node type rather than instanceof, so elements of other frames count too.
  function isElement(value) {
    return value !== null && typeof value === 'object' && value.nodeType === 1;
  }

  function resolveElement(input) {
    if (isElement(input)) return input;
    if (typeof input !== 'string') return null;
    try {
      return document.querySelector(input);
    } catch (e) {
      return null;
    }
  }

  // An id is used as is, unescaped: the result is for reading as much as for
  // querying.
  function generateSelector(element) {
    if (!isElement(element)) return '';
    try {
      if (element.id) return '#' + element.id;
      const steps = [];
      for (let node = element; isElement(node); node = node.parentElement) {
        const tag = node.tagName.toLowerCase();
        const parent = node.parentElement;
        let step = tag;
        if (parent) {
          let position = 0;
          let sameTag = 0;
          for (const sibling of parent.children) {
            if (sibling.tagName !== node.tagName) continue;
            sameTag++;
            if (sibling === node) position = sameTag;
          }
          if (sameTag > 1) step += ':nth-of-type(' + position + ')';
        }
        steps.unshift(step);
      }
      return steps.join(' > ');
    } catch (e) {
      return '';
    }
  }

  // A property unknown to both the CSS name lookup and the style object reads
  // as empty text, so every requested key is present in the answer.
  function safeGetComputed(element, properties) {
    try {
      if (!isElement(element)) return { error: 'Invalid element' };
      const style = window.getComputedStyle(element);
      let list = DEFAULT_PROPERTIES;
      if (Array.isArray(properties)) list = properties;
      else if (typeof properties === 'string') list = [properties];
      const result = {};
      for (const name of list) {
        const byName = style.getPropertyValue(name);
        if (byName !== '') {
          result[name] = byName;
        } else {
          const member = style[name];
          result[name] = member === undefined || member === null ? '' : String(member);
        }
      }
      return result;
    } catch (e) {
      return { error: e && typeof e.message === 'string' ? e.message : String(e) };
    }
  }

  function parseValue(value) {
    if (typeof value === 'number') return value;
    if (typeof value !== 'string') return 0;
    const n = parseFloat(value);
    return Number.isNaN(n) ? 0 : n;
  }

  function getRect(element) {
    try {
      if (!isElement(element) || typeof element.getBoundingClientRect !== 'function') return null;
      return element.getBoundingClientRect() || null;
    } catch (e) {
      return null;
    }
  }

  function viewportWidth() {
    return window.innerWidth || document.documentElement.clientWidth;
  }

  function viewportHeight() {
    return window.innerHeight || document.documentElement.clientHeight;
  }

  function isElementInViewport(element) {
    const rect = getRect(element);
    if (!rect) return false;
    return rect.top >= 0 && rect.left >= 0 && rect.bottom <= viewportHeight() && rect.right <= viewportWidth();
  }

  function createsStackingContext(element) {
    const style = window.getComputedStyle(element);
    if (style.position !== 'static' && style.zIndex !== 'auto') return true;
    if (parseFloat(style.opacity) < 1) return true;
    if (style.transform !== 'none' || style.filter !== 'none' || style.perspective !== 'none') return true;
    const hints = (style.willChange || '').split(',').map((h) => h.trim());
    return hints.includes('transform') || hints.includes('opacity');
  }

  function getStackingContext(element) {
    try {
      const root = document.documentElement;
      if (!isElement(element) || element === root) return null;
      for (let node = element.parentElement; node && node !== root; node = node.parentElement) {
        if (createsStackingContext(node)) return node;
      }
      return root;
    } catch (e) {
      return null;
    }
  }

  window.__korvane_utils = {
    resolveElement: resolveElement,
    generateSelector: generateSelector,
    safeGetComputed: safeGetComputed,
    parseValue: parseValue,
    getRect: getRect,
    isElementInViewport: isElementInViewport,
    getStackingContext: getStackingContext,
  };
})();
