// Floating indicator module
// A button on every page showing the connection and the AI tool's activity, and a panel to write to the AI tool with screen areas, elements and sketches attached.
(function() {
  'use strict';

  const PREFS_KEY = '__korvane_prefs';
  const SIZE = 52;
  const PANEL_WIDTH = 380;
  const GAP = 12;
  const DRAG_THRESHOLD = 5;
  const Z_BUTTON = 2147483646;
  const Z_PANEL = 2147483645;
  const Z_SCREEN = 2147483647;

  const COLORS = {
    primary: '#6366f1',
    primaryHover: '#4f46e5',
    success: '#22c55e',
    error: '#ef4444',
    activity: '#f59e0b',
    surface: '#ffffff',
    surfaceAlt: '#f8fafc',
    border: '#e2e8f0',
    text: '#1e293b',
    muted: '#64748b',
  };
  const FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
  const HINT = '*Use `proxylog` to fetch capture details. Use `proxy exec` to inspect or interact with the page.*';
  const PENDING = 'not sent yet: goes to the proxy once the page reconnects';
  const NOT_SENT = 'Not sent: this page is not connected to its proxy. Your message is kept; try again once the dot is green.';
  // What became of a sent message, as the proxy answers it.
  const RESULT_WAIT_MS = 30000;
  const SENDING = 'Sending\u2026';
  const TYPED = 'Typed into the AI tool.';
  const LOGGED = 'Recorded in the proxy log only, not sent to an AI tool: ';
  const REJECTED = 'Not sent: ';
  const NO_ANSWER = 'No answer from the proxy: the message may not have reached the AI tool. Your message is kept.';
  const KEPT = ' Your message is kept.';

  const state = {
    container: null,
    bug: null,
    panel: null,
    isExpanded: false,
    isDragging: false,
    dragOffset: { x: 0, y: 0 },
    position: { x: 20, y: 20 },
    isVisible: true,
    isActive: false,
    activityTimeout: null,
    requestNotification: false,
    attachments: [],
  };

  let statusTimer = null;
  let closeTimer = null;
  let pendingMessage = null;  // {id, timer} of the message waiting for its result
  let handlerRegistered = false;
  let screen = null;  // the selection screen while one is shown
  let screenKeyHandler = null;

  function svg(size, body, color) {
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + size + '" height="' + size +
      '" viewBox="0 0 24 24" fill="none" stroke="' + (color || 'currentColor') + '" stroke-width="2" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
  }

  const ICONS = {
    logo: svg(24, '<path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z"/>' +
      '<path d="M8 9h8M8 13h5"/>', '#ffffff'),
    close: svg(16, '<path d="M18 6L6 18M6 6l12 12"/>'),
    screenshot: svg(14, '<rect x="3" y="3" width="18" height="18" rx="2" stroke-dasharray="4 3"/>'),
    element: svg(14, '<path d="M4 4l7 17 2.5-7.5L21 11z"/>'),
    sketch: svg(14, '<path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/>'),
    remove: svg(12, '<path d="M18 6L6 18M6 6l12 12"/>'),
    mic: svg(14, '<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0M12 17v5"/>'),
  };

  function core() {
    return window.__korvane_core;
  }

  function isConnected() {
    const c = core();
    return !!(c && c.isConnected && c.isConnected());
  }

  function send(type, data) {
    const c = core();
    if (!c || !isConnected()) return false;
    return c.send(type, data) !== false;
  }

  function el(tag, style, props) {
    const node = document.createElement(tag);
    if (style) node.style.cssText = style;
    if (props) {
      for (const key of Object.keys(props)) {
        if (key === 'html') node.innerHTML = props[key];
        else if (key === 'text') node.textContent = props[key];
        else node.setAttribute(key, props[key]);
      }
    }
    return node;
  }

  // ---- Preferences ----

  function loadPrefs() {
    try {
      const raw = window.localStorage.getItem(PREFS_KEY);
      if (!raw) return;
      const prefs = JSON.parse(raw);
      if (prefs && prefs.position && typeof prefs.position.x === 'number' && typeof prefs.position.y === 'number') {
        state.position = { x: prefs.position.x, y: prefs.position.y };
      }
      if (prefs && typeof prefs.isVisible === 'boolean') state.isVisible = prefs.isVisible;
    } catch (e) {
      // unreadable preferences: the defaults stay
    }
  }

  function savePrefs() {
    try {
      window.localStorage.setItem(PREFS_KEY, JSON.stringify({ position: state.position, isVisible: state.isVisible }));
    } catch (e) {
      // storage refused: the preferences last for this page only
    }
  }

  // ---- Styles ----

  function addStyles() {
    if (document.getElementById('__korvane-activity-style')) return;
    const style = el('style', null, { id: '__korvane-activity-style' });
    style.textContent = [
      '@keyframes __korvane-pulse { 0% { transform: scale(1); opacity: 0.8; } 100% { transform: scale(1.3); opacity: 0; } }',
      '.__korvane-active { animation: __korvane-pulse 1.5s ease-out infinite; opacity: 1 !important; }',
      '#__korvane-panel button { font-family: ' + FONT + '; }',
      '#__korvane-message:focus { outline: none; border-color: ' + COLORS.primary + ' !important; }',
      '#__korvane-panel .__korvane-tool:hover { background: ' + COLORS.surfaceAlt + ' !important; border-color: #cbd5e1 !important; }',
      '#__korvane-panel .__korvane-send:hover { background: ' + COLORS.primaryHover + ' !important; }',
    ].join('\n');
    (document.head || document.documentElement).appendChild(style);
  }

  // ---- The button ----

  function placeContainer() {
    if (!state.container) return;
    state.container.style.left = state.position.x + 'px';
    state.container.style.bottom = state.position.y + 'px';
  }

  function buildButton() {
    const container = el('div',
      'position: fixed; width: ' + SIZE + 'px; height: ' + SIZE + 'px; z-index: ' + Z_BUTTON + '; ' +
      'font-family: ' + FONT + '; user-select: none;', { id: '__korvane-indicator' });
    const ring = el('div',
      'position: absolute; inset: -4px; border-radius: 50%; border: 2px solid ' + COLORS.activity + '; ' +
      'opacity: 0; pointer-events: none; box-sizing: border-box;', { id: '__korvane-activity-ring' });
    const bug = el('button',
      'position: absolute; inset: 0; width: ' + SIZE + 'px; height: ' + SIZE + 'px; border-radius: 50%; ' +
      'border: none; padding: 0; margin: 0; background: ' + COLORS.primary + '; cursor: pointer; display: flex; ' +
      'align-items: center; justify-content: center; box-shadow: 0 4px 14px rgba(99, 102, 241, 0.4); ' +
      'transition: transform 0.15s ease, background 0.15s ease;',
      { type: 'button', title: 'Send to Claude', 'aria-label': 'Send to Claude', html: ICONS.logo });
    const dot = el('div',
      'position: absolute; top: 0; right: 0; width: 14px; height: 14px; border-radius: 50%; ' +
      'border: 2px solid #ffffff; box-sizing: border-box; background: ' + COLORS.error + '; pointer-events: none;',
      { id: '__korvane-status' });
    bug.addEventListener('mouseenter', () => {
      bug.style.transform = 'scale(1.08)';
      bug.style.background = COLORS.primaryHover;
    });
    bug.addEventListener('mouseleave', () => {
      bug.style.transform = 'scale(1)';
      bug.style.background = COLORS.primary;
    });
    bug.addEventListener('mousedown', onPress);
    container.appendChild(ring);
    container.appendChild(bug);
    container.appendChild(dot);
    state.container = container;
    state.bug = bug;
    placeContainer();
    if (!state.isVisible) container.style.display = 'none';
    return container;
  }

  function updateStatus() {
    const dot = document.getElementById('__korvane-status');
    if (dot) dot.style.background = isConnected() ? COLORS.success : COLORS.error;
    flushCaptures();
  }

  function setActivityState(active) {
    state.isActive = active === true;
    const ring = document.getElementById('__korvane-activity-ring');
    if (!ring) return;
    if (state.isActive) {
      ring.classList.add('__korvane-active');
      ring.style.opacity = '1';
    } else {
      ring.classList.remove('__korvane-active');
      ring.style.opacity = '0';
    }
  }

  // ---- Dragging ----

  function onPress(e) {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startY = e.clientY;
    const rect = state.container.getBoundingClientRect();
    state.dragOffset = { x: startX - rect.left, y: startY - rect.top };
    state.isDragging = false;
    const move = (ev) => {
      if (!state.isDragging &&
          Math.abs(ev.clientX - startX) <= DRAG_THRESHOLD && Math.abs(ev.clientY - startY) <= DRAG_THRESHOLD) {
        return;
      }
      state.isDragging = true;
      const left = ev.clientX - state.dragOffset.x;
      const top = ev.clientY - state.dragOffset.y;
      state.position = {
        x: Math.round(Math.max(0, Math.min(window.innerWidth - SIZE, left))),
        y: Math.round(Math.max(0, Math.min(window.innerHeight - SIZE, window.innerHeight - top - SIZE))),
      };
      placeContainer();
      if (state.isExpanded) placePanel();
    };
    const up = () => {
      document.removeEventListener('mousemove', move, true);
      document.removeEventListener('mouseup', up, true);
      if (state.isDragging) {
        state.isDragging = false;
        savePrefs();
      } else {
        togglePanel();
      }
    };
    document.addEventListener('mousemove', move, true);
    document.addEventListener('mouseup', up, true);
  }

  // ---- The panel ----

  function toolButton(label, icon, onClick) {
    const b = el('button',
      'display: inline-flex; align-items: center; gap: 5px; padding: 6px 10px; border: 1px solid ' + COLORS.border +
      '; border-radius: 6px; background: ' + COLORS.surface + '; color: ' + COLORS.text +
      '; font-size: 12px; cursor: pointer; line-height: 1;',
      { type: 'button', html: icon + (label ? '<span>' + label + '</span>' : '') });
    b.className = '__korvane-tool';
    b.addEventListener('click', onClick);
    return b;
  }

  function buildPanel() {
    const panel = el('div',
      'position: fixed; width: ' + PANEL_WIDTH + 'px; box-sizing: border-box; background: ' + COLORS.surface +
      '; border: 1px solid ' + COLORS.border + '; border-radius: 12px; box-shadow: 0 12px 40px rgba(15, 23, 42, 0.18); ' +
      'z-index: ' + Z_PANEL + '; font-family: ' + FONT + '; font-size: 14px; color: ' + COLORS.text + '; ' +
      'display: none; opacity: 0; transform: translateY(10px); transition: opacity 0.2s ease, transform 0.2s ease; ' +
      'text-align: left; line-height: 1.4;', { id: '__korvane-panel' });

    const header = el('div',
      'display: flex; align-items: center; justify-content: space-between; padding: 12px 14px; ' +
      'border-bottom: 1px solid ' + COLORS.border + ';');
    header.appendChild(el('div', 'font-weight: 600; font-size: 14px;', { text: 'Send to Claude' }));
    const close = el('button',
      'border: none; background: transparent; color: ' + COLORS.muted + '; cursor: pointer; padding: 2px; ' +
      'display: flex;', { type: 'button', title: 'Close', 'aria-label': 'Close', html: ICONS.close });
    close.addEventListener('click', () => togglePanel(false));
    header.appendChild(close);

    const card = el('div', 'padding: 12px 14px 8px;', { id: '__korvane-card' });
    const message = el('textarea',
      'display: block; width: 100%; min-height: 80px; box-sizing: border-box; resize: vertical; padding: 8px 10px; ' +
      'border: 1px solid ' + COLORS.border + '; border-radius: 8px; background: ' + COLORS.surfaceAlt + '; color: ' +
      COLORS.text + '; font: 14px ' + FONT + '; margin: 0;',
      { id: '__korvane-message', placeholder: 'Describe what you need help with...', 'aria-label': 'Message to Claude' });
    message.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        sendMessage();
      }
    });
    const attachments = el('div', 'display: flex; flex-wrap: wrap; gap: 6px; margin-top: 8px;',
      { id: '__korvane-attachments' });
    const notice = el('div', 'display: none; margin-top: 8px; font-size: 12px; color: ' + COLORS.error + ';',
      { id: '__korvane-notice', role: 'alert' });
    card.appendChild(message);
    card.appendChild(attachments);
    card.appendChild(notice);

    // Two rows, so the tools, the check box and Send fit the panel's width.
    const toolbar = el('div', 'display: flex; align-items: center; gap: 6px; padding: 4px 14px 10px;');
    const footer = el('div',
      'display: flex; align-items: center; gap: 8px; padding: 10px 14px; border-top: 1px solid ' + COLORS.border +
      '; background: ' + COLORS.surfaceAlt + '; border-radius: 0 0 12px 12px;');
    toolbar.appendChild(toolButton('Screenshot', ICONS.screenshot, startAreaSelection));
    toolbar.appendChild(toolButton('Element', ICONS.element, startElementSelection));
    toolbar.appendChild(toolButton('Sketch', ICONS.sketch, startSketch));
    if (voiceAvailable()) {
      const mic = toolButton('', ICONS.mic, toggleDictation);
      mic.id = '__korvane-panel-voice';
      mic.title = 'Dictate (click to speak)';
      mic.setAttribute('aria-label', 'Dictate');
      toolbar.appendChild(mic);
    }
    const notify = el('label',
      'display: inline-flex; align-items: center; gap: 6px; font-size: 12px; color: ' +
      COLORS.muted + '; cursor: pointer; white-space: nowrap;', { title: 'Request notification when task completes' });
    const box = el('input', 'margin: 0; cursor: pointer;', { type: 'checkbox', id: '__korvane-notify' });
    box.checked = state.requestNotification;
    box.addEventListener('change', () => { state.requestNotification = box.checked; });
    notify.appendChild(box);
    notify.appendChild(document.createTextNode('Notify'));
    footer.appendChild(notify);
    const sendButton = el('button',
      'padding: 7px 14px; border: none; border-radius: 6px; background: ' + COLORS.primary + '; color: #ffffff; ' +
      'font-size: 13px; font-weight: 600; cursor: pointer; margin-left: auto;', { type: 'button', text: 'Send' });
    sendButton.className = '__korvane-send';
    sendButton.addEventListener('click', sendMessage);
    footer.appendChild(sendButton);

    panel.appendChild(header);
    panel.appendChild(card);
    panel.appendChild(toolbar);
    panel.appendChild(footer);
    state.panel = panel;
    return panel;
  }

  function placePanel() {
    const panel = state.panel;
    if (!panel) return;
    const height = panel.offsetHeight || 300;
    const buttonTop = window.innerHeight - state.position.y - SIZE;
    let left = state.position.x;
    if (left + PANEL_WIDTH > window.innerWidth) left = window.innerWidth - (PANEL_WIDTH + 10);
    left = Math.max(10, left);
    panel.style.left = left + 'px';
    if (buttonTop - GAP - height >= 10) {
      // Above the button, held by its bottom edge: a notice or attachments
      // added later make it grow upwards, never over the button.
      panel.style.top = 'auto';
      panel.style.bottom = (window.innerHeight - buttonTop + GAP) + 'px';
    } else {
      panel.style.bottom = 'auto';
      panel.style.top = (buttonTop + SIZE + GAP) + 'px';
    }
  }

  function showNotice(text, color) {
    const notice = document.getElementById('__korvane-notice');
    if (!notice) return;
    notice.style.color = color || COLORS.error;
    notice.textContent = text || '';
    notice.style.display = text ? 'block' : 'none';
  }

  function togglePanel(show) {
    const panel = state.panel;
    if (!panel) return;
    const open = typeof show === 'boolean' ? show : !state.isExpanded;
    if (open === state.isExpanded) return;
    state.isExpanded = open;
    clearTimeout(closeTimer);
    if (open) {
      panel.style.display = 'block';
      placePanel();
      void panel.offsetHeight;  // lay out before the transition starts
      panel.style.opacity = '1';
      panel.style.transform = 'translateY(0)';
      const message = document.getElementById('__korvane-message');
      if (message) message.focus();
    } else {
      panel.style.opacity = '0';
      panel.style.transform = 'translateY(10px)';
      closeTimer = setTimeout(() => {
        if (!state.isExpanded) panel.style.display = 'none';
      }, 200);
    }
  }

  // ---- Attachments ----

  function attachmentId() {
    let rand = '';
    for (let i = 0; i < 5; i++) rand += Math.floor(Math.random() * 36).toString(36);
    return 'ctx_' + Date.now().toString(36) + rand;
  }

  function renderAttachments() {
    const list = document.getElementById('__korvane-attachments');
    if (!list) return;
    list.innerHTML = '';
    for (const a of state.attachments) {
      const chip = el('span',
        'display: inline-flex; align-items: center; gap: 5px; max-width: 100%; padding: 3px 6px 3px 8px; ' +
        'border: 1px solid ' + COLORS.border + '; border-radius: 999px; background: ' + COLORS.surfaceAlt + '; ' +
        'font-size: 12px; color: ' + COLORS.text + ';' + (a.pending ? ' opacity: 0.6;' : ''),
        { title: a.pending ? a.summary + ' (' + PENDING + ')' : a.summary });
      chip.dataset.id = a.id;
      if (a.pending) chip.dataset.pending = 'true';
      const icon = el('span', 'display: inline-flex; color: ' + COLORS.primary + ';', { html: ICONS[a.type] || '' });
      const label = el('span', 'overflow: hidden; text-overflow: ellipsis; white-space: nowrap; max-width: 240px;',
        { text: a.label });
      const remove = el('button',
        'border: none; background: transparent; padding: 0; margin: 0; cursor: pointer; color: ' + COLORS.muted +
        '; display: inline-flex;', { type: 'button', title: 'Remove', 'aria-label': 'Remove', html: ICONS.remove });
      remove.addEventListener('click', () => {
        state.attachments = state.attachments.filter((x) => x.id !== a.id);
        renderAttachments();
      });
      chip.appendChild(icon);
      chip.appendChild(label);
      chip.appendChild(remove);
      list.appendChild(chip);
    }
  }

  // A capture made while the page is not connected waits in its attachment
  // and goes to the proxy once the channel is back (and in any case before
  // the message that names it), so every id a message names is in the log.
  function sendCapture(a) {
    a.pending = !send(a.type + '_capture', { id: a.id, timestamp: a.timestamp, data: a.data });
    return !a.pending;
  }

  function flushCaptures() {
    if (!isConnected()) return;
    let sent = false;
    for (const a of state.attachments) {
      if (a.pending && sendCapture(a)) sent = true;
    }
    if (sent) renderAttachments();
  }

  function pushAttachment(attachment) {
    state.attachments.push(attachment);
    renderAttachments();
  }

  // A screen area or an element: reported to the proxy as a capture first.
  function addAttachment(type, data) {
    const attachment = {
      id: attachmentId(),
      type: type,
      label: data.label,
      summary: data.summary,
      data: data,
      timestamp: Date.now(),
    };
    sendCapture(attachment);
    pushAttachment(attachment);
    return attachment;
  }

  // ---- Selection screens ----

  function instruction(text) {
    return el('div',
      'position: fixed; left: 50%; bottom: 24px; transform: translateX(-50%); padding: 8px 16px; border-radius: 8px; ' +
      'background: rgba(15, 23, 42, 0.85); color: #ffffff; ' +
      'font: 13px ' + FONT + '; pointer-events: none; white-space: nowrap;', { text: text });
  }

  function openScreen(background, cursor, text, onEscape) {
    closeScreen();
    const node = el('div',
      'position: fixed; inset: 0; z-index: ' + Z_SCREEN + '; background: ' + background + '; cursor: ' + cursor + ';',
      { id: '__korvane-selection' });
    node.appendChild(instruction(text));
    document.body.appendChild(node);
    screen = node;
    screenKeyHandler = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      onEscape();
    };
    document.addEventListener('keydown', screenKeyHandler, true);
    return node;
  }

  function closeScreen() {
    if (screenKeyHandler) document.removeEventListener('keydown', screenKeyHandler, true);
    screenKeyHandler = null;
    if (screen && screen.parentNode) screen.parentNode.removeChild(screen);
    screen = null;
  }

  function startAreaSelection() {
    togglePanel(false);
    const finish = () => {
      closeScreen();
      togglePanel(true);
    };
    const node = openScreen('rgba(0, 0, 0, 0.4)', 'crosshair',
      'Click and drag to select area \u2022 ESC to cancel', finish);
    const box = el('div',
      'position: fixed; display: none; border: 2px solid ' + COLORS.primary + '; ' +
      'box-shadow: 0 0 0 100vmax rgba(0, 0, 0, 0.4); box-sizing: border-box; pointer-events: none;');
    node.insertBefore(box, node.firstChild);  // under the instruction
    let start = null;
    let rect = null;
    node.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      start = { x: e.clientX, y: e.clientY };
      rect = { x: e.clientX, y: e.clientY, width: 0, height: 0 };
    });
    node.addEventListener('mousemove', (e) => {
      if (!start) return;
      rect = {
        x: Math.min(start.x, e.clientX),
        y: Math.min(start.y, e.clientY),
        width: Math.abs(e.clientX - start.x),
        height: Math.abs(e.clientY - start.y),
      };
      // The screen's dimming moves to the box's shadow, so the area being
      // picked shows clear.
      node.style.background = 'transparent';
      box.style.display = 'block';
      box.style.left = rect.x + 'px';
      box.style.top = rect.y + 'px';
      box.style.width = rect.width + 'px';
      box.style.height = rect.height + 'px';
    });
    node.addEventListener('mouseup', () => {
      if (!start) return;
      start = null;
      if (rect && rect.width > 20 && rect.height > 20) {
        const area = {
          x: Math.round(rect.x + window.scrollX),
          y: Math.round(rect.y + window.scrollY),
          width: Math.round(rect.width),
          height: Math.round(rect.height),
        };
        addAttachment('screenshot', {
          label: area.width + '\u00d7' + area.height + ' area',
          summary: 'Screenshot area at (' + area.x + ',' + area.y + ') size ' + area.width + 'x' + area.height,
          area: area,
        });
      }
      finish();
    });
  }

  function isOurs(node) {
    return !!node && ((state.container && state.container.contains(node)) ||
      (state.panel && state.panel.contains(node)) || (screen && screen.contains(node)));
  }

  function selectorOf(node) {
    const utils = window.__korvane_utils;
    if (utils && utils.generateSelector) {
      try {
        return utils.generateSelector(node);
      } catch (e) {
        // fall through to the tag
      }
    }
    return node.tagName.toLowerCase() + (node.id ? '#' + node.id : '');
  }

  function startElementSelection() {
    togglePanel(false);
    const finish = () => {
      closeScreen();
      togglePanel(true);
    };
    const node = openScreen('transparent', 'pointer', 'Click an element to select \u2022 ESC to cancel', finish);
    const outline = el('div',
      'position: fixed; display: none; border: 2px solid ' + COLORS.primary + '; background: rgba(99, 102, 241, 0.1); ' +
      'box-sizing: border-box; pointer-events: none; border-radius: 2px;');
    const tip = el('div',
      'position: fixed; display: none; padding: 3px 8px; border-radius: 4px; background: #1e293b; color: #ffffff; ' +
      'font: 12px ui-monospace, SFMono-Regular, Menlo, monospace; pointer-events: none; white-space: nowrap; ' +
      'max-width: 400px; overflow: hidden; text-overflow: ellipsis;');
    node.appendChild(outline);
    node.appendChild(tip);
    let target = null;
    const under = (x, y) => {
      node.style.pointerEvents = 'none';
      const found = document.elementFromPoint(x, y);
      node.style.pointerEvents = 'auto';
      return found && !isOurs(found) ? found : null;
    };
    node.addEventListener('mousemove', (e) => {
      target = under(e.clientX, e.clientY);
      if (!target) {
        outline.style.display = 'none';
        tip.style.display = 'none';
        return;
      }
      const r = target.getBoundingClientRect();
      outline.style.display = 'block';
      outline.style.left = r.left + 'px';
      outline.style.top = r.top + 'px';
      outline.style.width = r.width + 'px';
      outline.style.height = r.height + 'px';
      tip.textContent = selectorOf(target);
      tip.style.display = 'block';
      tip.style.left = Math.max(0, Math.min(r.left, window.innerWidth - 200)) + 'px';
      tip.style.top = Math.max(5, r.top - 28) + 'px';
    });
    node.addEventListener('click', (e) => {
      e.preventDefault();
      e.stopPropagation();
      const picked = target || under(e.clientX, e.clientY);
      if (picked) addAttachment('element', elementData(picked));
      finish();
    });
  }

  function elementData(node) {
    const selector = selectorOf(node);
    const tag = node.tagName.toLowerCase();
    const text = (node.textContent || '').trim();
    const r = node.getBoundingClientRect();
    const classes = typeof node.className === 'string' ? node.className : (node.getAttribute('class') || '');
    return {
      label: selector.length <= 30 ? selector : tag + (node.id ? '#' + node.id : ''),
      summary: selector + ' - "' + text.substring(0, 50) + '"',
      selector: selector,
      tag: tag,
      id: node.id || null,
      classes: classes,
      text: text.substring(0, 200),
      rect: { x: r.x, y: r.y, width: r.width, height: r.height, top: r.top, right: r.right, bottom: r.bottom, left: r.left },
    };
  }

  // ---- Sketch ----

  function startSketch() {
    const sketch = window.__korvane_sketch;
    if (!sketch) return;
    togglePanel(false);
    sketch.onSave = (saved) => {
      const count = saved.elementCount;
      const attachment = {
        id: attachmentId(),
        type: 'sketch',
        label: count + ' elements',
        summary: 'Sketch with ' + count + ' elements',
        data: saved,
        timestamp: Date.now(),
      };
      sendCapture(attachment);
      pushAttachment(attachment);
      togglePanel(true);
    };
    sketch.init();
  }

  // ---- Dictation ----
  // With the voice module present, speech is written into the message.

  // Offered whenever the module is there: whether the proxy's relay or the
  // browser's recogniser serves it is decided on the click, since the
  // channel may open after the panel is built.
  function voiceAvailable() {
    const voice = window.__korvane_voice;
    return !!voice && typeof voice.start === 'function';
  }

  let dictating = false;

  function setDictating(on) {
    dictating = on;
    const mic = document.getElementById('__korvane-panel-voice');
    if (mic) mic.style.color = on ? COLORS.error : COLORS.text;
  }

  function toggleDictation() {
    const voice = window.__korvane_voice;
    if (!voice) return;
    if (dictating) {
      voice.stop();
      setDictating(false);
      return;
    }
    voice.configure({
      onResult: (r) => {
        if (!r || !r.isFinal) return;
        const box = document.getElementById('__korvane-message');
        const said = String(r.transcript || '').trim();
        if (box && said) box.value = box.value ? box.value.replace(/\s*$/, ' ') + said : said;
        voice.stop();
        setDictating(false);
      },
      onError: (err) => {
        setDictating(false);
        showNotice('Voice: ' + ((err && (err.message || err.error)) || 'failed'));
      },
      onStateChange: (s) => {
        const listening = typeof s === 'boolean' ? s : !!(s && s.isListening);
        if (!listening && dictating) setDictating(false);
      },
    });
    Promise.resolve(voice.start('describe', null)).then((res) => {
      if (res && res.success === false) showNotice('Voice: ' + (res.error || 'unavailable'));
      else setDictating(true);
    });
  }

  // ---- Sending ----

  function contextLine(a) {
    if (a.type === 'screenshot') return '- Screenshot `' + a.id + '`: ' + a.summary;
    if (a.type === 'element') return '- Element `' + a.id + '`: `' + a.data.selector + '` (' + a.data.tag + ')';
    return '- Sketch `' + a.id + '`: ' + a.summary;
  }

  function buildMessage(text) {
    const lines = [];
    if (text) lines.push(text);
    if (state.attachments.length > 0) {
      lines.push('', '---', '**Context from page:** ' + window.location.href, '');
      for (const a of state.attachments) lines.push(contextLine(a));
      lines.push('', HINT);
    }
    return lines.join('\n');
  }

  // What the proxy logs and the terminal types for each attachment.
  function attachmentRecord(a) {
    if (a.type === 'element') {
      return {
        type: 'element', selector: a.data.selector, tag: a.data.tag, id: a.data.id || '',
        classes: a.data.classes || '', text: (a.data.text || '').substring(0, 50),
      };
    }
    if (a.type === 'screenshot') return { type: 'screenshot', text: a.summary, area: a.data.area };
    return { type: a.type, text: a.summary };
  }

  function messageId() {
    return 'msg_' + attachmentId().substring(4);
  }

  // The text and attachments stay until the proxy says the message was typed
  // into the tool: a message recorded in the log only, refused or never
  // answered can be sent again.
  function handlePanelResult(payload) {
    if (!payload || !pendingMessage || payload.id !== pendingMessage.id) return;
    clearTimeout(pendingMessage.timer);
    pendingMessage = null;
    if (payload.status === 'typed') {
      const box = document.getElementById('__korvane-message');
      if (box) box.value = '';
      state.attachments = [];
      renderAttachments();
      showNotice(TYPED, COLORS.success);
      return;
    }
    if (payload.status === 'logged') {
      showNotice(LOGGED + String(payload.reason || 'unknown reason') + '.' + KEPT, COLORS.muted);
      return;
    }
    showNotice(REJECTED + String(payload.error || payload.reason || 'refused by the proxy') + '.' + KEPT);
  }

  function sendMessage() {
    const box = document.getElementById('__korvane-message');
    const text = box ? box.value.trim() : '';
    if (!text && state.attachments.length === 0) return false;
    const payload = {
      message: buildMessage(text),
      attachments: state.attachments.map(attachmentRecord),
      references: state.attachments.map((a) => ({ id: a.id, type: a.type })),
      url: window.location.href,
      request_notification: state.requestNotification,
    };
    const id = messageId();
    flushCaptures();
    if (!send('panel_message', { id: id, timestamp: Date.now(), payload: payload })) {
      // Nothing left the page: keep what was written so it can be sent later.
      showNotice(NOT_SENT);
      return false;
    }
    if (pendingMessage) clearTimeout(pendingMessage.timer);
    pendingMessage = {
      id: id,
      timer: setTimeout(() => {
        pendingMessage = null;
        showNotice(NO_ANSWER);
      }, RESULT_WAIT_MS),
    };
    showNotice(SENDING, COLORS.muted);
    return true;
  }

  // ---- Life cycle ----

  function build() {
    if (state.container || !document.body) return;
    addStyles();
    document.body.appendChild(buildButton());
    document.body.appendChild(buildPanel());
    updateStatus();
    setActivityState(state.isActive);
  }

  function init() {
    loadPrefs();
    build();
    if (!statusTimer) statusTimer = setInterval(updateStatus, 1000);
    const c = core();
    if (c && c.onMessage && !handlerRegistered) {
      handlerRegistered = true;
      c.onMessage((message) => {
        if (message && message.type === 'activity') {
          setActivityState(!!message.payload && message.payload.active === true);
        }
        if (message && message.type === 'panel_result') handlePanelResult(message.payload);
      });
    }
  }

  function show() {
    state.isVisible = true;
    if (state.container) state.container.style.display = '';
    savePrefs();
  }

  function hide() {
    state.isVisible = false;
    if (state.container) state.container.style.display = 'none';
    togglePanel(false);
    savePrefs();
  }

  function toggle() {
    if (state.isVisible) hide();
    else show();
  }

  function destroy() {
    closeScreen();
    for (const node of [state.container, state.panel, document.getElementById('__korvane-activity-style')]) {
      if (node && node.parentNode) node.parentNode.removeChild(node);
    }
    state.container = null;
    state.bug = null;
    state.panel = null;
    state.isExpanded = false;
  }

  // Built in a task of its own after parsing, so that the page's load
  // event does not wait for the interface (and the layout it sets off).
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => setTimeout(init, 0));
  } else {
    init();
  }

  window.__korvane_indicator = {
    init: init,
    show: show,
    hide: hide,
    toggle: toggle,
    destroy: destroy,
    togglePanel: togglePanel,
    setActivityState: setActivityState,
    sendMessage: sendMessage,
    state: state,
  };
})();
