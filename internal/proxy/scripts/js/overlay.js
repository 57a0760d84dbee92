// Overlay module
// Highlight boxes drawn over page elements in one fixed layer that never takes the pointer.
(function() {
  'use strict';

  const CONTAINER_ID = '__korvane-overlays';
  const TOP_LAYER = '2147483647';
  const ACCENT = '#007bff';
  const FILL = 'rgba(0, 123, 255, 0.3)';
  const NOT_FOUND = 'Element not found';

  const state = {
    container: null,
    overlays: {},
    highlights: {},
    labels: {},
    nextId: 1,
  };

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  // Made again when the page removed it from the document.
  function initContainer() {
    if (state.container && state.container.isConnected) return state.container;
    const container = document.createElement('div');
    container.id = CONTAINER_ID;
    Object.assign(container.style, {
      position: 'fixed',
      top: '0',
      left: '0',
      right: '0',
      bottom: '0',
      pointerEvents: 'none',
      zIndex: TOP_LAYER,
      overflow: 'hidden',
    });
    document.documentElement.appendChild(container);
    state.container = container;
    return container;
  }

  function removeContainer() {
    if (state.container) state.container.remove();
    state.container = null;
  }

  // config.style, when given, is applied over the base style.
  function createOverlayElement(type, config) {
    const el = document.createElement('div');
    el.className = '__korvane-overlay-' + type;
    el.style.position = 'absolute';
    el.style.pointerEvents = 'none';
    if (config && config.style && typeof config.style === 'object') Object.assign(el.style, config.style);
    return el;
  }

  // The optional label sits just above the box, kept inside the viewport.
  function addLabel(id, text, rect, container) {
    const label = createOverlayElement('label');
    label.textContent = String(text);
    Object.assign(label.style, {
      left: rect.left + 'px',
      top: Math.max(0, rect.top - 25) + 'px',
      background: ACCENT,
      color: 'white',
      font: '12px monospace',
      padding: '4px 8px',
      borderRadius: '3px',
      whiteSpace: 'nowrap',
    });
    container.appendChild(label);
    state.labels[id] = label;
  }

  function highlight(selector, config) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const options = config || {};
      const container = initContainer();
      const id = 'highlight-' + state.nextId;
      state.nextId++;
      // Placed once: the box stays where the element was at the call.
      const rect = element.getBoundingClientRect();
      const box = createOverlayElement('highlight');
      Object.assign(box.style, {
        left: rect.left + 'px',
        top: rect.top + 'px',
        width: rect.width + 'px',
        height: rect.height + 'px',
        background: options.color || FILL,
        border: '2px solid ' + (options.borderColor || ACCENT),
        boxSizing: 'border-box',
      });
      container.appendChild(box);
      state.highlights[id] = box;
      if (options.label !== undefined && options.label !== null && options.label !== '') {
        addLabel(id, options.label, rect, container);
      }
      if (options.duration) setTimeout(() => removeHighlight(id), options.duration);
      return { highlightId: id };
    } catch (e) {
      return failure(e);
    }
  }

  function removeHighlight(id) {
    try {
      const box = state.highlights[id];
      if (box) box.remove();
      delete state.highlights[id];
      const label = state.labels[id];
      if (label) label.remove();
      delete state.labels[id];
    } catch (e) {
      return failure(e);
    }
  }

  function clearAllOverlays() {
    try {
      state.overlays = {};
      state.highlights = {};
      state.labels = {};
      removeContainer();
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_overlay = {
    state: state,
    initContainer: initContainer,
    removeContainer: removeContainer,
    createOverlayElement: createOverlayElement,
    highlight: highlight,
    removeHighlight: removeHighlight,
    clearAllOverlays: clearAllOverlays,
  };
})();
