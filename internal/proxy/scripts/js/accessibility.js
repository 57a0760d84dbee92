// Accessibility module
// The accessibility facts of one element (role, accessible name, ARIA state), colour contrast, the keyboard tab order, the text a screen reader announces, and an audit of the common faults.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';

  const ROLES_BY_TAG = {
    article: 'article',
    aside: 'complementary',
    button: 'button',
    footer: 'contentinfo',
    form: 'form',
    header: 'banner',
    img: 'img',
    li: 'listitem',
    main: 'main',
    nav: 'navigation',
    ol: 'list',
    section: 'region',
    select: 'combobox',
    table: 'table',
    textarea: 'textbox',
    ul: 'list',
  };

  const ROLES_BY_INPUT_TYPE = {
    button: 'button',
    checkbox: 'checkbox',
    email: 'textbox',
    number: 'spinbutton',
    radio: 'radio',
    range: 'slider',
    search: 'searchbox',
    submit: 'button',
    tel: 'textbox',
    text: 'textbox',
    url: 'textbox',
  };

  // Inputs that are buttons take their name from their value: no label needed.
  const BUTTON_INPUT_TYPES = ['button', 'submit', 'reset', 'image'];

  function utils() {
    return window.__korvane_utils;
  }

  // The system's own interface (ids beginning with __korvane) is no part of
  // the page under audit.
  function isOwn(element) {
    return !!(utils() && utils().isOwnElement(element));
  }

  function pageElements(selector) {
    return Array.from(document.querySelectorAll(selector)).filter((element) => !isOwn(element));
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  function trimmed(text) {
    return typeof text === 'string' ? text.trim() : '';
  }

  function attr(element, name) {
    return element.hasAttribute(name) ? element.getAttribute(name) : null;
  }

  // ---- Roles and names ----

  function implicitRole(element) {
    const tag = element.tagName.toLowerCase();
    if (tag === 'a') return element.hasAttribute('href') ? 'link' : null;
    if (tag === 'input') {
      const type = (element.getAttribute('type') || 'text').toLowerCase();
      return ROLES_BY_INPUT_TYPE[type] || 'textbox';
    }
    return ROLES_BY_TAG[tag] || null;
  }

  function roleOf(element) {
    const explicit = trimmed(element.getAttribute('role'));
    return explicit || implicitRole(element);
  }

  function labelFor(element) {
    if (!element.id) return null;
    for (const label of document.getElementsByTagName('label')) {
      if (label.htmlFor === element.id) return label;
    }
    return null;
  }

  // First found of: aria-label, the aria-labelledby element's text, a label
  // pointing at the element, alt, title, and for buttons and links their text.
  function accessibleName(element) {
    const ariaLabel = trimmed(element.getAttribute('aria-label'));
    if (ariaLabel) return ariaLabel;
    const labelledBy = trimmed(element.getAttribute('aria-labelledby'));
    if (labelledBy) {
      const source = document.getElementById(labelledBy);
      const text = source ? trimmed(source.textContent) : '';
      if (text) return text;
    }
    const label = labelFor(element);
    if (label) {
      const text = trimmed(label.textContent);
      if (text) return text;
    }
    const alt = trimmed(element.getAttribute('alt'));
    if (alt) return alt;
    const title = trimmed(element.getAttribute('title'));
    if (title) return title;
    const tag = element.tagName.toLowerCase();
    if (tag === 'button' || tag === 'a' || roleOf(element) === 'button' || roleOf(element) === 'link') {
      const text = trimmed(element.textContent);
      if (text) return text;
    }
    return null;
  }

  function isDisabled(element) {
    return element.disabled === true || element.hasAttribute('disabled');
  }

  function isFocusable(element) {
    if (isDisabled(element)) return false;
    const tabIndex = element.tabIndex;
    if (element.hasAttribute('tabindex') && tabIndex < 0) return false;
    const tag = element.tagName.toLowerCase();
    if (['a', 'button', 'input', 'select', 'textarea'].includes(tag)) return true;
    if (element.hasAttribute('tabindex') && tabIndex >= 0) return true;
    return element.isContentEditable === true;
  }

  function getA11yInfo(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      return {
        role: roleOf(element),
        ariaLabel: attr(element, 'aria-label'),
        ariaLabelledBy: attr(element, 'aria-labelledby'),
        ariaDescribedBy: attr(element, 'aria-describedby'),
        ariaHidden: attr(element, 'aria-hidden'),
        ariaExpanded: attr(element, 'aria-expanded'),
        ariaDisabled: attr(element, 'aria-disabled'),
        tabIndex: element.tabIndex,
        focusable: isFocusable(element),
        accessibleName: accessibleName(element),
      };
    } catch (e) {
      return failure(e);
    }
  }

  // ---- Colours and contrast ----

  const RGB = /^rgba?\(\s*([^)]*)\)$/i;

  function channel(text) {
    const t = text.trim();
    if (t.endsWith('%')) return (parseFloat(t) / 100) * 255;
    return parseFloat(t);
  }

  function alphaOf(text) {
    if (text === undefined) return 1;
    const t = text.trim();
    const a = t.endsWith('%') ? parseFloat(t) / 100 : parseFloat(t);
    return Number.isNaN(a) ? NaN : Math.min(1, Math.max(0, a));
  }

  // rgb() and rgba(), comma or space separated, read exactly.
  function parseRgb(text) {
    const m = RGB.exec(text.trim());
    if (!m) return null;
    let parts;
    let alpha;
    if (m[1].includes(',')) {
      parts = m[1].split(',');
      alpha = parts[3];
      parts = parts.slice(0, 3);
    } else {
      const [colour, a] = m[1].split('/');
      parts = colour.trim().split(/\s+/);
      alpha = a;
    }
    if (parts.length !== 3) return null;
    const rgb = parts.map(channel);
    const a = alphaOf(alpha);
    if (rgb.some(Number.isNaN) || Number.isNaN(a)) return null;
    return { r: clamp255(rgb[0]), g: clamp255(rgb[1]), b: clamp255(rgb[2]), a: a };
  }

  function clamp255(v) {
    return Math.min(255, Math.max(0, v));
  }

  let paintContext = null;

  // Any other CSS colour (hex, names, hsl(), and the oklch(), lab() and
  // color() forms that computed styles give for modern CSS) is painted on a
  // one-pixel canvas and read back in sRGB.
  function paintColour(text) {
    if (!paintContext) {
      const canvas = document.createElement('canvas');
      canvas.width = 1;
      canvas.height = 1;
      paintContext = canvas.getContext('2d', { willReadFrequently: true });
      if (!paintContext) return null;
    }
    const ctx = paintContext;
    ctx.globalCompositeOperation = 'copy';
    ctx.fillStyle = '#000';
    ctx.fillStyle = text;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return { r: d[0], g: d[1], b: d[2], a: d[3] / 255 };
  }

  function parseColour(text) {
    if (typeof text !== 'string' || text.trim() === '') return null;
    const exact = parseRgb(text);
    if (exact) return exact;
    if (typeof CSS !== 'undefined' && CSS.supports && !CSS.supports('color', text)) return null;
    return paintColour(text);
  }

  // Source over destination; the result is opaque when the destination is.
  function blend(top, under) {
    const a = top.a + under.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (t, u) => (t * top.a + u * under.a * (1 - top.a)) / a;
    return { r: mix(top.r, under.r), g: mix(top.g, under.g), b: mix(top.b, under.b), a: a };
  }

  const WHITE = { r: 255, g: 255, b: 255, a: 1 };

  function luminance(c) {
    const lin = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  }

  function rgbText(c) {
    const r = (v) => Math.round(v);
    return c.a >= 1 ? 'rgb(' + r(c.r) + ', ' + r(c.g) + ', ' + r(c.b) + ')'
      : 'rgba(' + r(c.r) + ', ' + r(c.g) + ', ' + r(c.b) + ', ' + Math.round(c.a * 1000) / 1000 + ')';
  }

  // A translucent background is seen over white, translucent text over its
  // background.
  function contrastOf(fg, bg) {
    const back = bg.a < 1 ? blend(bg, WHITE) : bg;
    const fore = fg.a < 1 ? blend(fg, back) : fg;
    const l1 = luminance(fore);
    const l2 = luminance(back);
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    return {
      ratio: Math.round(ratio * 100) / 100,
      passesAA: ratio >= 4.5,
      passesAALarge: ratio >= 3,
      passesAAA: ratio >= 7,
      passesAAALarge: ratio >= 4.5,
      fore: fore,
      back: back,
    };
  }

  // The background an element's text is drawn on: the background colours of
  // the element and its ancestors, composed over white (images are not seen).
  function effectiveBackground(element) {
    const layers = [];
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      const c = parseColour(window.getComputedStyle(node).backgroundColor);
      if (!c || c.a === 0) continue;
      layers.push(c);
      if (c.a >= 1) break;
    }
    let back = WHITE;
    for (let i = layers.length - 1; i >= 0; i--) back = blend(layers[i], back);
    return back;
  }

  function contrastResult(c) {
    return {
      ratio: c.ratio,
      passesAA: c.passesAA,
      passesAALarge: c.passesAALarge,
      passesAAA: c.passesAAA,
      passesAAALarge: c.passesAAALarge,
    };
  }

  // getContrast(foreground, background) with two CSS colour texts, or
  // getContrast(selector) for an element's text colour on its background.
  function getContrast(foreground, background) {
    try {
      if (background === undefined || background === null) {
        const colour = typeof foreground === 'string' ? parseColour(foreground) : null;
        if (!colour) {
          const element = utils().resolveElement(foreground);
          if (!element) return { error: NOT_FOUND };
          const text = window.getComputedStyle(element).color;
          const fg = parseColour(text);
          if (!fg) return { error: 'Unsupported color: ' + text };
          const c = contrastOf(fg, effectiveBackground(element));
          const result = contrastResult(c);
          result.foreground = rgbText(c.fore);
          result.background = rgbText(c.back);
          return result;
        }
      }
      const fg = parseColour(foreground);
      if (!fg) return { error: 'Invalid color: ' + String(foreground) };
      const bg = parseColour(background);
      if (!bg) return { error: 'Invalid color: ' + String(background) };
      return contrastResult(contrastOf(fg, bg));
    } catch (e) {
      return failure(e);
    }
  }

  // ---- Tab order ----

  const TAB_CANDIDATES = 'a[href], button, input, select, textarea, [tabindex]';

  function getTabOrder() {
    try {
      const found = [];
      let position = 0;
      for (const element of pageElements(TAB_CANDIDATES)) {
        position++;
        // A negative tab index takes any element out of the order, links and
        // form controls included.
        if (element.tabIndex < 0) continue;
        if (isDisabled(element)) continue;
        // Rendered: an offset parent, or boxes of its own (fixed elements have
        // no offset parent).
        if (element.offsetParent === null && element.getClientRects().length === 0) continue;
        found.push({ element: element, tabIndex: element.tabIndex, position: position });
      }
      found.sort((a, b) => {
        const ka = a.tabIndex > 0 ? a.tabIndex : Infinity;
        const kb = b.tabIndex > 0 ? b.tabIndex : Infinity;
        if (ka !== kb) return ka < kb ? -1 : 1;
        return a.position - b.position;
      });
      const elements = found.map((f) => ({
        element: f.element,
        selector: utils().generateSelector(f.element),
        tabIndex: f.tabIndex,
        accessibleName: accessibleName(f.element),
      }));
      return { elements: elements, count: elements.length };
    } catch (e) {
      return failure(e);
    }
  }

  // ---- Screen reader text ----

  function getScreenReaderText(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const parts = [];
      const name = accessibleName(element);
      if (name) parts.push('Name: ' + name);
      const role = roleOf(element);
      if (role) parts.push('Role: ' + role);
      const expanded = element.getAttribute('aria-expanded');
      if (expanded !== null) parts.push(expanded === 'true' ? 'expanded' : 'collapsed');
      const checked = element.getAttribute('aria-checked');
      if (checked !== null) parts.push(checked === 'true' ? 'checked' : 'not checked');
      const selected = element.getAttribute('aria-selected');
      if (selected !== null) parts.push(selected === 'true' ? 'selected' : 'not selected');
      if (isDisabled(element) || element.getAttribute('aria-disabled') === 'true') parts.push('disabled');
      const describedBy = trimmed(element.getAttribute('aria-describedby'));
      if (describedBy) {
        const source = document.getElementById(describedBy);
        const text = source ? trimmed(source.textContent) : '';
        if (text) parts.push('Description: ' + text);
      }
      return { text: parts.join(', '), parts: parts };
    } catch (e) {
      return failure(e);
    }
  }

  // ---- Audit ----

  function issue(type, severity, message, element) {
    return { type: type, severity: severity, message: message, element: element, selector: utils().generateSelector(element) };
  }

  function hasLabel(element) {
    if (trimmed(element.getAttribute('aria-label'))) return true;
    if (trimmed(element.getAttribute('aria-labelledby'))) return true;
    if (labelFor(element)) return true;
    // A label wrapped around the control labels it as well.
    return element.closest('label') !== null;
  }

  function auditAccessibility() {
    try {
      const issues = [];
      // alt="" marks a decorative image: correct, not a fault.
      for (const img of pageElements('img')) {
        if (!img.hasAttribute('alt') && !img.hasAttribute('role')) {
          issues.push(issue('missing-alt', 'error', 'Image missing alt attribute', img));
        }
      }
      for (const control of pageElements('input, select, textarea')) {
        if (control.tagName.toLowerCase() === 'input') {
          const type = (control.getAttribute('type') || 'text').toLowerCase();
          if (type === 'hidden' || BUTTON_INPUT_TYPES.includes(type)) continue;
        }
        if (!hasLabel(control)) {
          issues.push(issue('missing-label', 'error', 'Form input missing label', control));
        }
      }
      for (const button of pageElements('button, [role="button"]')) {
        if (!accessibleName(button)) {
          issues.push(issue('missing-button-label', 'error', 'Button missing accessible name', button));
        }
      }
      const links = pageElements('a');
      for (const link of links) {
        if (!link.hasAttribute('href')) {
          issues.push(issue('link-no-href', 'warning', 'Link missing href attribute', link));
        }
      }
      for (const link of links) {
        if (!trimmed(link.textContent) && !trimmed(link.getAttribute('aria-label'))) {
          issues.push(issue('empty-link', 'error', 'Link has no text content or aria-label', link));
        }
      }
      return {
        issues: issues,
        count: issues.length,
        errors: issues.filter((i) => i.severity === 'error').length,
        warnings: issues.filter((i) => i.severity === 'warning').length,
      };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_accessibility = {
    getA11yInfo: getA11yInfo,
    getContrast: getContrast,
    getTabOrder: getTabOrder,
    getScreenReaderText: getScreenReaderText,
    auditAccessibility: auditAccessibility,
  };
})();
