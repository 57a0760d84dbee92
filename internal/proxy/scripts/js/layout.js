// Layout module
// Page-wide scans for overflowing elements, stacking contexts and elements outside the viewport.
(function() {
  'use strict';

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  function allElements() {
    return document.querySelectorAll('*');
  }

  function findOverflows() {
    try {
      const inspection = window.__korvane_inspection;
      const overflows = [];
      for (const element of allElements()) {
        const info = inspection.getOverflow(element);
        if (!info.hasOverflow) continue;
        overflows.push({
          element: element,
          selector: utils().generateSelector(element),
          type: info.x === 'hidden' || info.y === 'hidden' ? 'hidden' : 'scrollable',
          scrollWidth: info.scrollWidth,
          scrollHeight: info.scrollHeight,
          clientWidth: info.clientWidth,
          clientHeight: info.clientHeight,
        });
      }
      return { overflows: overflows, count: overflows.length };
    } catch (e) {
      return failure(e);
    }
  }

  // Perspective makes a context but has no reason of its own in the list.
  function findStackingContexts() {
    try {
      const contexts = [];
      for (const element of allElements()) {
        const style = window.getComputedStyle(element);
        const reason = [];
        if (style.position !== 'static' && style.zIndex !== 'auto') reason.push('positioned');
        if (parseFloat(style.opacity) < 1) reason.push('opacity');
        if (style.transform !== 'none') reason.push('transform');
        if (style.filter !== 'none') reason.push('filter');
        if (reason.length === 0 && style.perspective === 'none') continue;
        contexts.push({
          element: element,
          selector: utils().generateSelector(element),
          reason: reason,
          zIndex: style.zIndex,
        });
      }
      return { contexts: contexts, count: contexts.length };
    } catch (e) {
      return failure(e);
    }
  }

  function findOffscreen() {
    try {
      const visual = window.__korvane_visual;
      const width = window.innerWidth || document.documentElement.clientWidth;
      const height = window.innerHeight || document.documentElement.clientHeight;
      const offscreen = [];
      for (const element of allElements()) {
        const view = visual.isInViewport(element);
        if (view.error || view.intersecting) continue;
        const rect = view.rect;
        const direction = [];
        if (rect.bottom < 0) direction.push('above');
        if (rect.top > height) direction.push('below');
        if (rect.right < 0) direction.push('left');
        if (rect.left > width) direction.push('right');
        offscreen.push({
          element: element,
          selector: utils().generateSelector(element),
          direction: direction,
          rect: rect,
        });
      }
      return { offscreen: offscreen, count: offscreen.length };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_layout = {
    findOverflows: findOverflows,
    findStackingContexts: findStackingContexts,
    findOffscreen: findOffscreen,
  };
})();
