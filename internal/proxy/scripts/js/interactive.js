// Interactive module
// Lets the user pick an element or answer a question, waits for elements to appear, and measures distances.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';
  const TOP_LAYER = '2147483647';
  const NEXT_LAYER = '2147483646';
  const ACCENT = '#007bff';
  const ACCENT_HOVER = '#0056b3';
  const SELECT_SCREEN_ID = '__korvane-select-screen';
  const ASK_BACKDROP_ID = '__korvane-ask-backdrop';
  const ASK_DIALOG_ID = '__korvane-ask-dialog';
  const DEFAULT_WAIT_MS = 5000;
  const LABEL_OFFSET = 25;

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  function pageRoot() {
    return document.body || document.documentElement;
  }

  function selectElement() {
    return new Promise((resolve, reject) => {
      const screen = document.createElement('div');
      screen.id = SELECT_SCREEN_ID;
      screen.tabIndex = -1;
      Object.assign(screen.style, {
        position: 'fixed',
        top: '0',
        left: '0',
        width: '100%',
        height: '100%',
        zIndex: NEXT_LAYER,
        cursor: 'crosshair',
        background: 'rgba(0, 0, 0, 0.1)',
        outline: 'none',
      });
      const box = document.createElement('div');
      Object.assign(box.style, {
        position: 'absolute',
        display: 'none',
        pointerEvents: 'none',
        border: '2px solid ' + ACCENT,
        background: 'rgba(0, 123, 255, 0.1)',
        boxSizing: 'border-box',
      });
      const label = document.createElement('div');
      Object.assign(label.style, {
        position: 'absolute',
        display: 'none',
        pointerEvents: 'none',
        color: 'white',
        background: ACCENT,
        font: '12px monospace',
        padding: '4px 8px',
        borderRadius: '3px',
        whiteSpace: 'nowrap',
      });
      screen.appendChild(box);
      screen.appendChild(label);
      const own = [screen, box, label];

      // The topmost page element at the point, looking through the screen.
      const elementAt = (x, y) => {
        for (const el of document.elementsFromPoint(x, y)) {
          if (!own.includes(el)) return el;
        }
        return null;
      };

      const outline = (element) => {
        if (!element) {
          box.style.display = 'none';
          label.style.display = 'none';
          return;
        }
        const rect = element.getBoundingClientRect();
        Object.assign(box.style, {
          display: 'block',
          left: rect.left + 'px',
          top: rect.top + 'px',
          width: rect.width + 'px',
          height: rect.height + 'px',
        });
        label.textContent = utils().generateSelector(element);
        // Kept on screen for elements at the very top.
        Object.assign(label.style, {
          display: 'block',
          left: rect.left + 'px',
          top: Math.max(0, rect.top - LABEL_OFFSET) + 'px',
        });
      };

      let onKey = null;
      const close = () => {
        screen.remove();
        document.removeEventListener('keydown', onKey, true);
      };

      screen.addEventListener('mousemove', (event) => outline(elementAt(event.clientX, event.clientY)));
      screen.addEventListener('click', (event) => {
        event.preventDefault();
        event.stopPropagation();
        const element = elementAt(event.clientX, event.clientY);
        if (!element) return;
        close();
        resolve(utils().generateSelector(element));
      });
      // Listened for on the document in the capture phase so that Escape
      // still cancels when page code has taken the focus from the screen.
      onKey = (event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        close();
        reject(new Error('Selection cancelled'));
      };
      document.addEventListener('keydown', onKey, true);

      pageRoot().appendChild(screen);
      screen.focus();
    });
  }

  function waitForElement(selector, timeout) {
    return new Promise((resolve, reject) => {
      const limit = timeout === undefined || timeout === null ? DEFAULT_WAIT_MS : Number(timeout);
      const existing = utils().resolveElement(selector);
      if (existing) {
        resolve(existing);
        return;
      }
      let timer = null;
      const observer = new MutationObserver(() => {
        const element = utils().resolveElement(selector);
        if (!element) return;
        observer.disconnect();
        clearTimeout(timer);
        resolve(element);
      });
      observer.observe(pageRoot(), { childList: true, subtree: true });
      timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error('Timeout waiting for element: ' + selector));
      }, limit);
    });
  }

  function ask(question, options) {
    return new Promise((resolve, reject) => {
      const labels = Array.isArray(options) && options.length > 0 ? options.map(String) : ['Yes', 'No'];

      const backdrop = document.createElement('div');
      backdrop.id = ASK_BACKDROP_ID;
      Object.assign(backdrop.style, {
        position: 'fixed',
        top: '0',
        left: '0',
        right: '0',
        bottom: '0',
        background: 'rgba(0,0,0,0.5)',
        zIndex: NEXT_LAYER,
      });

      const dialog = document.createElement('div');
      dialog.id = ASK_DIALOG_ID;
      dialog.setAttribute('role', 'dialog');
      Object.assign(dialog.style, {
        position: 'fixed',
        top: '50%',
        left: '50%',
        transform: 'translate(-50%, -50%)',
        background: 'white',
        color: '#1e293b',
        padding: '20px',
        borderRadius: '8px',
        boxShadow: '0 4px 20px rgba(0, 0, 0, 0.3)',
        zIndex: TOP_LAYER,
        minWidth: '300px',
        maxWidth: '500px',
        fontFamily: 'system-ui, sans-serif',
      });

      const heading = document.createElement('h3');
      heading.textContent = question === undefined || question === null ? '' : String(question);
      Object.assign(heading.style, { margin: '0 0 16px 0', fontSize: '16px' });
      dialog.appendChild(heading);

      const close = () => {
        backdrop.remove();
        dialog.remove();
      };

      const row = document.createElement('div');
      Object.assign(row.style, { display: 'flex', gap: '8px', flexWrap: 'wrap', justifyContent: 'flex-end' });
      for (const text of labels) {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = text;
        Object.assign(button.style, {
          background: ACCENT,
          color: 'white',
          border: 'none',
          borderRadius: '4px',
          padding: '8px 16px',
          cursor: 'pointer',
          font: 'inherit',
        });
        button.addEventListener('mouseenter', () => { button.style.background = ACCENT_HOVER; });
        button.addEventListener('mouseleave', () => { button.style.background = ACCENT; });
        button.addEventListener('click', () => {
          close();
          resolve(text);
        });
        row.appendChild(button);
      }
      dialog.appendChild(row);

      backdrop.addEventListener('click', () => {
        close();
        reject(new Error('Question cancelled'));
      });

      pageRoot().appendChild(backdrop);
      pageRoot().appendChild(dialog);
    });
  }

  function measureBetween(selector1, selector2) {
    try {
      const a = utils().resolveElement(selector1);
      const b = utils().resolveElement(selector2);
      if (!a || !b) return { error: NOT_FOUND };
      const r1 = utils().getRect(a);
      const r2 = utils().getRect(b);
      if (!r1 || !r2) return { error: 'Failed to get bounding rects' };
      const dx = (r2.left + r2.width / 2) - (r1.left + r1.width / 2);
      const dy = (r2.top + r2.height / 2) - (r1.top + r1.height / 2);
      return {
        distance: { x: Math.abs(dx), y: Math.abs(dy), diagonal: Math.sqrt(dx * dx + dy * dy) },
        direction: { horizontal: dx > 0 ? 'right' : 'left', vertical: dy > 0 ? 'down' : 'up' },
      };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_interactive = {
    selectElement: selectElement,
    waitForElement: waitForElement,
    ask: ask,
    measureBetween: measureBetween,
  };
})();
