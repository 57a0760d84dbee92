// Toast notification module
// Short notifications in a corner of the page, shown by page code or by the proxy's "toast" messages.
(function() {
  'use strict';

  const CONTAINER_ID = '__korvane-toast-container';
  const POSITIONS = ['bottom-right', 'top-right', 'top-left', 'bottom-left'];
  const ANIMATION_MS = 300;
  const LEAVE_DELAY_MS = 1000;

  const config = {
    duration: 4000,
    position: 'bottom-right',
    maxVisible: 3,
    gap: 10,
  };

  const state = {
    container: null,
    toasts: [],
    nextId: 1,
  };

  const COLORS = {
    success: '#22c55e',
    error: '#ef4444',
    warning: '#f59e0b',
    info: '#3b82f6',
  };
  const SURFACE = '#ffffff';
  const TEXT = '#1e293b';
  const MUTED = '#64748b';

  function svg(color, size, body) {
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + size + '" height="' + size +
      '" viewBox="0 0 24 24" fill="none" stroke="' + color + '" stroke-width="2" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }

  const ICONS = {
    success: svg(COLORS.success, 20, '<circle cx="12" cy="12" r="10"/><path d="M7.5 12.5l3 3 6-7"/>'),
    error: svg(COLORS.error, 20, '<circle cx="12" cy="12" r="10"/><path d="M15 9l-6 6M9 9l6 6"/>'),
    warning: svg(COLORS.warning, 20,
      '<path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/>' +
      '<path d="M12 9v4M12 17h.01"/>'),
    info: svg(COLORS.info, 20, '<circle cx="12" cy="12" r="10"/><path d="M12 16v-4M12 8h.01"/>'),
  };
  const CLOSE_ICON = svg('currentColor', 16, '<path d="M18 6L6 18M6 6l12 12"/>');

  function isLeft() {
    return config.position.endsWith('-left');
  }

  function isTop() {
    return config.position.startsWith('top-');
  }

  // Off-screen towards the side of the corner.
  function hiddenTransform() {
    return isLeft() ? 'translateX(-120%)' : 'translateX(120%)';
  }

  function placeContainer(el) {
    el.style.top = isTop() ? '0' : '';
    el.style.bottom = isTop() ? '' : '0';
    el.style.left = isLeft() ? '0' : '';
    el.style.right = isLeft() ? '' : '0';
    // Bottom corners reverse the column so the oldest toast sits at the corner.
    el.style.flexDirection = isTop() ? 'column' : 'column-reverse';
  }

  function getContainer() {
    if (!state.container) {
      const el = document.createElement('div');
      el.id = CONTAINER_ID;
      el.style.cssText = [
        'position: fixed',
        'z-index: 2147483647',
        'display: flex',
        'gap: ' + config.gap + 'px',
        'pointer-events: none',
        'width: 100%',
        'max-width: 380px',
        'padding: 20px',
        'box-sizing: border-box',
      ].join('; ');
      placeContainer(el);
      state.container = el;
    }
    // Pages that replace their body take the container with it.
    if (!state.container.isConnected) {
      (document.body || document.documentElement).appendChild(state.container);
    }
    return state.container;
  }

  function find(id) {
    return state.toasts.find((t) => t.id === id);
  }

  function dismiss(id) {
    const index = state.toasts.findIndex((t) => t.id === id);
    if (index < 0) return;
    const toast = state.toasts[index];
    state.toasts.splice(index, 1);
    clearTimeout(toast.timer);
    toast.timer = null;
    toast.element.style.transform = hiddenTransform();
    toast.element.style.opacity = '0';
    setTimeout(() => toast.element.remove(), ANIMATION_MS);
  }

  function dismissAll() {
    for (const toast of state.toasts.slice()) dismiss(toast.id);
  }

  function buildElement(type, title, message, color) {
    const el = document.createElement('div');
    el.setAttribute('role', 'status');
    el.style.cssText = [
      'position: relative',
      'display: flex',
      'align-items: flex-start',
      'gap: 10px',
      'padding: 14px 36px 14px 14px',
      'background: ' + SURFACE,
      'color: ' + TEXT,
      'border-radius: 10px',
      'border-left: 4px solid ' + color,
      'box-shadow: 0 10px 30px rgba(15, 23, 42, 0.18), 0 2px 6px rgba(15, 23, 42, 0.08)',
      'font: 14px/1.4 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif',
      'overflow: hidden',
      'pointer-events: auto',
      'box-sizing: border-box',
      'opacity: 0',
      'transform: ' + hiddenTransform(),
      'transition: transform 0.3s ease, opacity 0.3s ease',
    ].join('; ');

    if (ICONS[type]) {
      const icon = document.createElement('div');
      icon.style.cssText = 'flex: none; width: 20px; height: 20px; line-height: 0';
      icon.innerHTML = ICONS[type];
      el.appendChild(icon);
    }

    const body = document.createElement('div');
    body.style.cssText = 'flex: 1; min-width: 0; overflow-wrap: anywhere';
    if (title) {
      const t = document.createElement('div');
      t.style.cssText = 'font-weight: 600; color: ' + TEXT;
      t.textContent = title;
      body.appendChild(t);
    }
    if (message) {
      const m = document.createElement('div');
      m.style.cssText = 'color: ' + MUTED + (title ? '; margin-top: 2px' : '');
      m.textContent = message;
      body.appendChild(m);
    }
    el.appendChild(body);
    return el;
  }

  function show(options) {
    const opts = typeof options === 'string' ? { message: options } :
      (options !== null && typeof options === 'object' ? options : {});
    const type = opts.type ? String(opts.type) : 'info';
    const title = opts.title === undefined || opts.title === null ? '' : String(opts.title);
    const message = opts.message === undefined || opts.message === null ? '' : String(opts.message);
    const duration = Number(opts.duration) || config.duration;
    const color = COLORS[type] || COLORS.info;

    while (state.toasts.length > 0 && state.toasts.length >= config.maxVisible) {
      dismiss(state.toasts[0].id);
    }

    const id = state.nextId++;
    const el = buildElement(type, title, message, color);
    const toast = { id: id, element: el, timer: null };

    const close = document.createElement('button');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close');
    close.innerHTML = CLOSE_ICON;
    close.style.cssText = [
      'position: absolute',
      'top: 10px',
      'right: 10px',
      'width: 20px',
      'height: 20px',
      'padding: 0',
      'margin: 0',
      'border: none',
      'background: transparent',
      'color: ' + MUTED,
      'cursor: pointer',
      'line-height: 0',
      'opacity: 0.6',
      'transition: opacity 0.15s ease',
    ].join('; ');
    close.addEventListener('mouseenter', () => { close.style.opacity = '1'; });
    close.addEventListener('mouseleave', () => { close.style.opacity = '0.6'; });
    close.addEventListener('click', () => dismiss(id));
    el.appendChild(close);

    // A toast without a positive duration stays until closed, so it has
    // neither a progress bar nor a hover timer.
    let bar = null;
    if (duration > 0 && opts.showProgress !== false) {
      bar = document.createElement('div');
      bar.style.cssText = [
        'position: absolute',
        'left: 0',
        'bottom: 0',
        'height: 3px',
        'width: 100%',
        'background: ' + color,
        'opacity: 0.3',
      ].join('; ');
      el.appendChild(bar);
    }

    getContainer().appendChild(el);
    state.toasts.push(toast);

    // Laid out in the hidden state first, so the change below animates.
    void el.offsetWidth;
    el.style.transform = 'translateX(0)';
    el.style.opacity = '1';

    if (duration > 0) {
      toast.timer = setTimeout(() => dismiss(id), duration);
      if (bar) {
        bar.style.transition = 'width ' + duration + 'ms linear';
        bar.style.width = '0%';
      }
      el.addEventListener('mouseenter', () => {
        if (!find(id)) return;
        clearTimeout(toast.timer);
        toast.timer = null;
        if (bar) {
          const width = getComputedStyle(bar).width;
          bar.style.transition = 'none';
          bar.style.width = width;
        }
      });
      el.addEventListener('mouseleave', () => {
        if (!find(id)) return;
        clearTimeout(toast.timer);
        toast.timer = setTimeout(() => dismiss(id), LEAVE_DELAY_MS);
        if (bar) {
          void bar.offsetWidth;
          bar.style.transition = 'width ' + LEAVE_DELAY_MS + 'ms linear';
          bar.style.width = '0%';
        }
      });
    }
    return id;
  }

  function success(message, title) {
    return show({ type: 'success', message: message, title: title });
  }

  function info(message, title) {
    return show({ type: 'info', message: message, title: title });
  }

  function error(message, title) {
    return show({ type: 'error', message: message, title: title || 'Error' });
  }

  function warning(message, title) {
    return show({ type: 'warning', message: message, title: title || 'Warning' });
  }

  function configure(options) {
    if (options === null || typeof options !== 'object') return;
    if (typeof options.duration === 'number' && Number.isFinite(options.duration)) {
      config.duration = options.duration;
    }
    if (POSITIONS.includes(options.position)) {
      config.position = options.position;
      if (state.container) placeContainer(state.container);
    }
    if (typeof options.maxVisible === 'number' && Number.isFinite(options.maxVisible)) {
      config.maxVisible = options.maxVisible;
    }
  }

  function handleMessage(message) {
    if (message === null || typeof message !== 'object' || message.type !== 'toast') return;
    const payload = message.payload;
    if (payload !== null && typeof payload === 'object') {
      show({
        type: payload.type || 'info',
        title: payload.title,
        message: payload.message,
        duration: payload.duration,
      });
      return;
    }
    // Without a payload the fields sit beside "type", which names the message,
    // so the toast is an info toast.
    show({
      type: 'info',
      title: message.title,
      message: message.message,
      duration: message.duration,
    });
  }

  const core = window.__korvane_core;
  if (core && typeof core.onMessage === 'function') {
    core.onMessage(handleMessage);
  }

  window.__korvane_toast = {
    show: show,
    success: success,
    info: info,
    error: error,
    warning: warning,
    dismiss: dismiss,
    dismissAll: dismissAll,
    configure: configure,
  };
})();
