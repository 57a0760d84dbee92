// Visual module
// Whether an element can be seen, how much of it is in the viewport, and whether two elements overlap.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  // A plain copy: a DOMRect's members live on its prototype and are lost when
  // the result is copied or serialised.
  function plainRect(rect) {
    return {
      x: rect.x,
      y: rect.y,
      width: rect.width,
      height: rect.height,
      top: rect.top,
      right: rect.right,
      bottom: rect.bottom,
      left: rect.left,
    };
  }

  // Only the element's own styles count; a hidden ancestor is not looked at.
  function isVisible(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const rect = utils().getRect(element);
      if (!rect) return { visible: false, reason: 'No bounding rect' };
      const style = window.getComputedStyle(element);
      if (style.display === 'none') return { visible: false, reason: 'display: none' };
      if (style.visibility === 'hidden') return { visible: false, reason: 'visibility: hidden' };
      if (parseFloat(style.opacity) === 0) return { visible: false, reason: 'opacity: 0' };
      if (rect.width === 0 || rect.height === 0) return { visible: false, reason: 'zero size' };
      return { visible: true, area: rect.width * rect.height };
    } catch (e) {
      return failure(e);
    }
  }

  function isInViewport(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const rect = utils().getRect(element);
      if (!rect) return { error: 'Failed to get bounding rect' };
      const width = window.innerWidth || document.documentElement.clientWidth;
      const height = window.innerHeight || document.documentElement.clientHeight;
      const intersecting = !(rect.bottom < 0 || rect.top > height || rect.right < 0 || rect.left > width);
      const visibleWidth = Math.max(0, Math.min(rect.right, width) - Math.max(rect.left, 0));
      const visibleHeight = Math.max(0, Math.min(rect.bottom, height) - Math.max(rect.top, 0));
      const total = rect.width * rect.height;
      const ratio = total > 0 ? (visibleWidth * visibleHeight) / total : 0;
      return {
        intersecting: intersecting,
        ratio: ratio,
        rect: plainRect(rect),
        fullyVisible: ratio === 1,
      };
    } catch (e) {
      return failure(e);
    }
  }

  // Rectangles that only share an edge overlap with zero area.
  function checkOverlap(selector1, selector2) {
    try {
      const a = utils().resolveElement(selector1);
      const b = utils().resolveElement(selector2);
      if (!a || !b) return { error: NOT_FOUND };
      const r1 = utils().getRect(a);
      const r2 = utils().getRect(b);
      if (!r1 || !r2) return { error: 'Failed to get bounding rects' };
      const left = Math.max(r1.left, r2.left);
      const right = Math.min(r1.right, r2.right);
      const top = Math.max(r1.top, r2.top);
      const bottom = Math.min(r1.bottom, r2.bottom);
      if (left > right || top > bottom) return { overlaps: false };
      return {
        overlaps: true,
        area: (right - left) * (bottom - top),
        rect: { left: left, right: right, top: top, bottom: bottom },
      };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_visual = {
    isVisible: isVisible,
    isInViewport: isInViewport,
    checkOverlap: checkOverlap,
  };
})();
