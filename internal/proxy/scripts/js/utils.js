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

  // One step of a selector: the tag, with its place among its siblings of the
  // same tag when it has any.
  function selectorStep(node, cache) {
    const tag = node.tagName.toLowerCase();
    const parent = node.parentElement;
    if (!parent) return tag;
    let position = 0;
    let sameTag = 0;
    if (cache) {
      // The places of all of a parent's children, counted in one pass and
      // kept for the other children asked about (a batch of added rows).
      let places = cache.places.get(parent);
      if (!places) {
        places = { of: new Map(), counts: new Map() };
        for (const sibling of parent.children) {
          const n = (places.counts.get(sibling.tagName) || 0) + 1;
          places.counts.set(sibling.tagName, n);
          places.of.set(sibling, n);
        }
        cache.places.set(parent, places);
      }
      position = places.of.get(node) || 0;
      sameTag = places.counts.get(node.tagName) || 0;
    } else {
      for (const sibling of parent.children) {
        if (sibling.tagName !== node.tagName) continue;
        sameTag++;
        if (sibling === node) position = sameTag;
      }
    }
    return sameTag > 1 ? tag + ':nth-of-type(' + position + ')' : tag;
  }

  // The path of tag steps from the root; ancestors' ids are not used.
  function selectorPath(element, cache) {
    if (cache) {
      const known = cache.paths.get(element);
      if (known !== undefined) return known;
    }
    const parent = element.parentElement;
    const step = selectorStep(element, cache);
    const path = isElement(parent) ? selectorPath(parent, cache) + ' > ' + step : step;
    if (cache) cache.paths.set(element, path);
    return path;
  }

  // A cache for the selectors of many elements of one unchanged document
  // (one batch of records): each parent's children are counted once. It must
  // not outlive a change of the DOM.
  function selectorCache() {
    return { paths: new Map(), places: new Map() };
  }

  // An id is used as is, unescaped: the result is for reading as much as for
  // querying.
  function generateSelector(element, cache) {
    if (!isElement(element)) return '';
    try {
      if (element.id) return '#' + element.id;
      return selectorPath(element, cache || null);
    } catch (e) {
      return '';
    }
  }

  // ---- The system's own interface ----

  // Everything zelk adds to a page carries an id that begins with __korvane
  // (or lies inside such an element): audits and tracking leave it out.
  function isOwnElement(element) {
    try {
      return isElement(element) && element.closest('[id^="__korvane"]') !== null;
    } catch (e) {
      return false;
    }
  }

  // ---- Secret fields ----

  const SECRET_AUTOCOMPLETE = ['current-password', 'new-password', 'one-time-code'];
  // Fields seen as password fields once: a "show password" toggle that makes
  // one a text field does not make its value public.
  const oncePassword = new WeakSet();

  function markSecretField(element) {
    if (isElement(element)) oncePassword.add(element);
  }

  function isSecretField(element) {
    if (!isElement(element)) return false;
    if (oncePassword.has(element)) return true;
    if (element.tagName === 'INPUT' && String(element.type).toLowerCase() === 'password') {
      oncePassword.add(element);
      return true;
    }
    const autocomplete = element.getAttribute('autocomplete');
    if (autocomplete) {
      const tokens = autocomplete.toLowerCase().split(/\s+/);
      if (SECRET_AUTOCOMPLETE.some((t) => tokens.includes(t))) return true;
    }
    return false;
  }

  // ---- Bounded reading of a subtree ----

  // Work that grows with a page must stop at what is kept: these read the
  // start of a subtree's text or HTML and never walk more than this many
  // nodes.
  const MAX_WALK = 5000;

  const NO_TEXT = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'INPUT', 'TEXTAREA', 'IFRAME',
    'OBJECT', 'CANVAS', 'VIDEO', 'AUDIO', 'IMG']);
  const ONE_BREAK = new Set(['DIV', 'LI', 'UL', 'OL', 'DL', 'DT', 'DD', 'TR', 'TABLE', 'THEAD', 'TBODY', 'TFOOT',
    'CAPTION', 'SECTION', 'ARTICLE', 'HEADER', 'FOOTER', 'NAV', 'ASIDE', 'MAIN', 'FORM', 'FIELDSET', 'LEGEND',
    'BLOCKQUOTE', 'PRE', 'FIGURE', 'FIGCAPTION', 'ADDRESS', 'DETAILS', 'SUMMARY', 'HR', 'DIALOG', 'OPTION',
    'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);

  // Not rendered, or rendered invisible (its text then is not in innerText
  // either; a visible descendant of an invisible element is rare enough to
  // leave out with it).
  function isHidden(element) {
    if (element.hidden) return true;
    try {
      const style = window.getComputedStyle(element);
      return style.display === 'none' || style.visibility === 'hidden';
    } catch (e) {
      return false;
    }
  }

  // The start of an element's rendered text, as innerText gives it (white
  // space collapsed, line breaks around blocks, tabs between table cells,
  // hidden elements left out), trimmed and cut to max characters, read
  // without laying the page out and without walking past what is kept.
  function renderedTextStart(element, max) {
    if (!isElement(element)) return '';
    let out = '';
    let breaks = 0;      // line breaks owed before the next text
    let tab = false;     // a tab owed before the next text (table cells)
    let space = false;   // a collapsed space owed before the next text
    let visited = 0;
    const owe = (n) => {
      if (n > breaks) breaks = n;
    };
    const emit = (text) => {
      if (!text) return;
      if (out) {
        if (breaks) out += '\n'.repeat(breaks);
        else if (tab) out += '\t';
        else if (space) out += ' ';
      }
      breaks = 0;
      tab = false;
      space = false;
      out += text;
    };
    const walk = (node, pre) => {
      for (let child = node.firstChild; child && out.length <= max && visited < MAX_WALK; child = child.nextSibling) {
        visited++;
        if (child.nodeType === 3) {
          const data = child.data.length > max * 4 ? child.data.substring(0, max * 4) : child.data;
          if (pre) {
            emit(data);
            continue;
          }
          const words = data.split(/[ \t\n\r\f]+/);
          if (words[0] === '') space = space || (out !== '' && words.length > 1);
          for (let i = 0; i < words.length; i++) {
            if (words[i] === '') continue;
            if (i > 0) space = true;
            emit(words[i]);
          }
          if (words.length > 1 && words[words.length - 1] === '') space = true;
        } else if (child.nodeType === 1) {
          const tag = child.tagName;
          if (tag === 'BR') {
            out += '\n';
            space = false;
            continue;
          }
          if (NO_TEXT.has(tag.toUpperCase()) || isHidden(child)) continue;
          const cell = tag === 'TD' || tag === 'TH';
          if (cell && child.previousElementSibling) tab = true;
          const block = tag === 'P' ? 2 : ONE_BREAK.has(tag) || tag === 'text' ? 1 : 0;
          if (block) owe(block);
          walk(child, pre || tag === 'PRE');
          if (block) owe(block);
        }
      }
    };
    try {
      walk(element, element.tagName === 'PRE');
    } catch (e) {
      // whatever was read so far
    }
    out = out.trim();
    return out.length > max ? out.substring(0, max) : out;
  }

  // The start of a node's text content (its text nodes in order), cut to max.
  function textContentStart(node, max) {
    if (!node) return '';
    if (node.nodeType === 3) return node.data.substring(0, max);
    let out = '';
    let visited = 0;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t && out.length < max && visited < MAX_WALK; t = walker.nextNode(), visited++) {
      out += t.data.length > max ? t.data.substring(0, max) : t.data;
    }
    return out.length > max ? out.substring(0, max) : out;
  }

  // HTML serialisation as outerHTML writes it, stopping once max characters
  // are written. Values of secret fields are written empty.
  const VOID_ELEMENTS = new Set(['area', 'base', 'basefont', 'bgsound', 'br', 'col', 'embed', 'frame', 'hr',
    'img', 'input', 'keygen', 'link', 'meta', 'param', 'source', 'track', 'wbr']);
  const RAW_TEXT = new Set(['style', 'script', 'xmp', 'iframe', 'noembed', 'noframes', 'plaintext', 'noscript']);
  const HTML_NS = 'http://www.w3.org/1999/xhtml';
  const NAMESPACES_BY_LOCAL_NAME = [HTML_NS, 'http://www.w3.org/2000/svg', 'http://www.w3.org/1998/Math/MathML'];
  let escapesAngles = null;  // whether this browser writes < and > in attribute values as entities

  function escapeText(text) {
    return text.replace(/&/g, '&amp;').replace(/\u00a0/g, '&nbsp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  function escapeAttribute(value) {
    if (escapesAngles === null) {
      const probe = document.createElement('b');
      probe.setAttribute('title', '<');
      escapesAngles = probe.outerHTML.includes('&lt;');
    }
    let out = value.replace(/&/g, '&amp;').replace(/\u00a0/g, '&nbsp;').replace(/"/g, '&quot;');
    if (escapesAngles) out = out.replace(/</g, '&lt;').replace(/>/g, '&gt;');
    return out;
  }

  function tagNameOf(element) {
    if (NAMESPACES_BY_LOCAL_NAME.includes(element.namespaceURI)) return element.localName;
    return element.prefix ? element.prefix + ':' + element.localName : element.localName;
  }

  function htmlStart(node, max) {
    let out = '';
    let visited = 0;
    // Only what can still be kept is escaped: escaping never shortens.
    const room = () => max - out.length;
    const cut = (text) => (text.length > room() ? text.substring(0, room()) : text);
    const write = (n) => {
      if (out.length >= max || visited++ >= MAX_WALK) return;
      if (n.nodeType === 3) {
        const parent = n.parentNode;
        const raw = parent && parent.nodeType === 1 && parent.namespaceURI === HTML_NS && RAW_TEXT.has(parent.localName);
        out += raw ? cut(n.data) : escapeText(cut(n.data));
      } else if (n.nodeType === 8) {
        out += '<!--' + cut(n.data) + '-->';
      } else if (n.nodeType === 1) {
        const tag = tagNameOf(n);
        const secret = isSecretField(n);
        out += '<' + tag;
        for (const a of n.attributes) {
          if (out.length >= max) return;
          const value = secret && a.name === 'value' ? '' : cut(a.value);
          out += ' ' + a.name + '="' + escapeAttribute(value) + '"';
        }
        out += '>';
        if (n.namespaceURI === HTML_NS && VOID_ELEMENTS.has(n.localName)) return;
        const children = n.namespaceURI === HTML_NS && n.localName === 'template' && n.content ? n.content : n;
        for (let c = children.firstChild; c && out.length < max; c = c.nextSibling) write(c);
        if (out.length < max) out += '</' + tag + '>';
      } else if (n.nodeType === 7) {
        out += '<?' + n.target + ' ' + cut(n.data) + '>';
      } else if (n.nodeType === 10) {
        out += '<!DOCTYPE ' + n.name + '>';
      } else if (n.nodeType === 11) {
        for (let c = n.firstChild; c && out.length < max; c = c.nextSibling) write(c);
      }
    };
    try {
      write(node);
    } catch (e) {
      // whatever was written so far
    }
    return out.length > max ? out.substring(0, max) : out;
  }

  // ---- The screenshot library ----

  // The page loads html2canvas-pro without waiting for it: callers that need
  // it wait for it here, at most timeoutMs, and get null when it is absent
  // or failed to load.
  const LIBRARY_ID = '__korvane-html2canvas';
  let libraryFailed = false;
  (function watchLibrary() {
    const script = document.getElementById(LIBRARY_ID);
    if (script) script.addEventListener('error', () => { libraryFailed = true; });
  })();

  function screenshotLibrary(timeoutMs) {
    const loaded = () => (typeof window.html2canvas === 'function' ? window.html2canvas : null);
    if (loaded()) return Promise.resolve(loaded());
    const script = document.getElementById(LIBRARY_ID);
    if (!script || libraryFailed) return Promise.resolve(null);
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        clearTimeout(timer);
        script.removeEventListener('load', done);
        script.removeEventListener('error', done);
        resolve(loaded());
      };
      timer = setTimeout(done, timeoutMs);
      script.addEventListener('load', done);
      script.addEventListener('error', done);
    });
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
    selectorCache: selectorCache,
    isOwnElement: isOwnElement,
    isSecretField: isSecretField,
    markSecretField: markSecretField,
    renderedTextStart: renderedTextStart,
    textContentStart: textContentStart,
    htmlStart: htmlStart,
    screenshotLibrary: screenshotLibrary,
    safeGetComputed: safeGetComputed,
    parseValue: parseValue,
    getRect: getRect,
    isElementInViewport: isElementInViewport,
    getStackingContext: getStackingContext,
  };
})();
