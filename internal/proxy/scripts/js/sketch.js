// Sketch mode module
// A drawing surface over a snapshot of the page for wireframes and annotations, saved as JSON and a PNG for the AI tool.
(function() {
  'use strict';

  const PREFIX = '[Korvane Sketch]';
  const Z_SKETCH = 2147483645;
  const MAX_HISTORY = 50;
  const HIT_MARGIN = 5;
  const LINE_HIT = 10;
  const MIN_SHAPE = 5;
  const FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
  const PRIMARY = '#6366f1';
  const BOX_TYPES = ['rectangle', 'ellipse', 'note', 'button', 'input', 'image'];
  const LINE_TYPES = ['line', 'arrow'];
  const TEXT_TYPES = ['text', 'note', 'button', 'input'];
  const DEFAULT_TEXT = { button: 'Button', input: 'Input field', note: 'Note...', image: 'Image' };
  const TOOL_GROUPS = [
    [['select', 'Select (V)'], ['marker', 'Marker']],
    [['rectangle', 'Rectangle'], ['ellipse', 'Ellipse'], ['arrow', 'Arrow']],
    [['freedraw', 'Pen'], ['text', 'Text']],
    [['eraser', 'Eraser']],
  ];

  const sketchState = {
    isActive: false,
    container: null,
    canvas: null,
    ctx: null,
    toolbar: null,
    backgroundImage: null,
    tool: 'select',
    isDrawing: false,
    isDragging: false,
    isSelecting: false,
    currentElement: null,
    dragStart: null,
    elements: [],
    selectedElements: [],
    hoveredElement: null,
    history: ['[]'],
    historyIndex: 0,
    offsetX: 0,
    offsetY: 0,
    scale: 1,
    strokeColor: '#1e1e1e',
    fillColor: 'transparent',
    strokeWidth: 2,
    fontSize: 16,
    fontFamily: 'Virgil, Segoe UI, sans-serif',
    roughness: 1,
    clipboard: [],
    selectionBox: null,
    isListening: false,
    voiceTarget: null,
    annotationCounter: 1,
    onSave: null,
  };

  let keyHandler = null;
  let resizeHandler = null;
  let voiceCommandHandler = null;
  let textBox = null;
  let messageTimer = null;
  let opening = false;

  function svg(body) {
    return '<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 24 24" fill="none" ' +
      'stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      body + '</svg>';
  }

  const ICONS = {
    select: svg('<path d="M4 3l7 18 2.5-7.5L21 11z"/>'),
    marker: svg('<path d="M12 22s7-6.5 7-12a7 7 0 0 0-14 0c0 5.5 7 12 7 12z"/><circle cx="12" cy="10" r="2.5"/>'),
    rectangle: svg('<rect x="3" y="5" width="18" height="14" rx="1"/>'),
    ellipse: svg('<ellipse cx="12" cy="12" rx="9" ry="7"/>'),
    arrow: svg('<path d="M5 19L19 5M19 5h-8M19 5v8"/>'),
    freedraw: svg('<path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/>'),
    text: svg('<path d="M5 6V4h14v2M12 4v16M9 20h6"/>'),
    eraser: svg('<path d="M20 20H8l-5-5 10-10 8 8-5 5"/><path d="M7 10l7 7"/>'),
    mic: svg('<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0M12 17v5"/>'),
    close: svg('<path d="M18 6L6 18M6 6l12 12"/>'),
  };

  // ---- Elements ----

  function newId() {
    let rand = '';
    for (let i = 0; i < 9; i++) rand += Math.floor(Math.random() * 36).toString(36);
    return 'el_' + Date.now() + '_' + rand;
  }

  function newElement(type, x, y, extra) {
    const element = {
      id: newId(),
      type: type,
      x: x,
      y: y,
      width: 0,
      height: 0,
      strokeColor: sketchState.strokeColor,
      fillColor: sketchState.fillColor,
      strokeWidth: sketchState.strokeWidth,
      roughness: sketchState.roughness,
      text: '',
      fontSize: sketchState.fontSize,
      fontFamily: sketchState.fontFamily,
      points: [],
      rotation: 0,
      locked: false,
      opacity: 1,
    };
    return Object.assign(element, extra || {});
  }

  function copyElements(list) {
    return JSON.parse(JSON.stringify(list));
  }

  // The element's box in canvas pixels, whatever direction it was drawn in.
  function bounds(e) {
    if (e.type === 'freedraw' && e.points.length > 0) {
      const xs = e.points.map((p) => p.x + e.x);
      const ys = e.points.map((p) => p.y + e.y);
      const x = Math.min.apply(null, xs);
      const y = Math.min.apply(null, ys);
      return { x: x, y: y, width: Math.max.apply(null, xs) - x, height: Math.max.apply(null, ys) - y };
    }
    return {
      x: Math.min(e.x, e.x + e.width),
      y: Math.min(e.y, e.y + e.height),
      width: Math.abs(e.width),
      height: Math.abs(e.height),
    };
  }

  // ---- History ----
  // Snapshots of the element list after each change, the first being the
  // list before any; historyIndex is the one shown. Keeping the state after
  // the latest change lets redo bring every undone change back.

  function pushHistory() {
    sketchState.history = sketchState.history.slice(0, sketchState.historyIndex + 1);
    sketchState.history.push(JSON.stringify(sketchState.elements));
    while (sketchState.history.length > MAX_HISTORY) sketchState.history.shift();
    sketchState.historyIndex = sketchState.history.length - 1;
  }

  function restore(index) {
    sketchState.historyIndex = index;
    sketchState.elements = JSON.parse(sketchState.history[index]);
    sketchState.selectedElements = [];
    render();
  }

  function undo() {
    if (sketchState.historyIndex > 0) restore(sketchState.historyIndex - 1);
  }

  function redo() {
    if (sketchState.historyIndex < sketchState.history.length - 1) restore(sketchState.historyIndex + 1);
  }

  // ---- Rough strokes ----

  function jitter(r) {
    return (Math.random() * 2 - 1) * r;
  }

  function roughLine(ctx, x1, y1, x2, y2, r) {
    if (!(r > 0)) {
      ctx.beginPath();
      ctx.moveTo(x1, y1);
      ctx.lineTo(x2, y2);
      ctx.stroke();
      return;
    }
    const length = Math.hypot(x2 - x1, y2 - y1);
    const segments = Math.max(2, Math.floor(length / 20));
    ctx.beginPath();
    for (let i = 0; i <= segments; i++) {
      const t = i / segments;
      const x = x1 + (x2 - x1) * t + jitter(r);
      const y = y1 + (y2 - y1) * t + jitter(r);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }

  function hasFill(e) {
    return e.fillColor && e.fillColor !== 'transparent';
  }

  function drawRectangle(ctx, b, e, r) {
    if (hasFill(e)) {
      ctx.fillStyle = e.fillColor;
      ctx.fillRect(b.x, b.y, b.width, b.height);
    }
    roughLine(ctx, b.x, b.y, b.x + b.width, b.y, r);
    roughLine(ctx, b.x + b.width, b.y, b.x + b.width, b.y + b.height, r);
    roughLine(ctx, b.x + b.width, b.y + b.height, b.x, b.y + b.height, r);
    roughLine(ctx, b.x, b.y + b.height, b.x, b.y, r);
  }

  function drawEllipse(ctx, b, e, r) {
    const cx = b.x + b.width / 2;
    const cy = b.y + b.height / 2;
    const rx = b.width / 2;
    const ry = b.height / 2;
    if (hasFill(e)) {
      ctx.fillStyle = e.fillColor;
      ctx.beginPath();
      ctx.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
      ctx.fill();
    }
    if (!(r > 0)) {
      ctx.beginPath();
      ctx.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
      ctx.stroke();
      return;
    }
    ctx.beginPath();
    for (let i = 0; i <= 36; i++) {
      const a = (i / 36) * Math.PI * 2;
      const x = cx + rx * Math.cos(a) + jitter(r);
      const y = cy + ry * Math.sin(a) + jitter(r);
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }

  function drawArrow(ctx, e, r) {
    const x1 = e.x;
    const y1 = e.y;
    const x2 = e.x + e.width;
    const y2 = e.y + e.height;
    roughLine(ctx, x1, y1, x2, y2, r);
    const angle = Math.atan2(y2 - y1, x2 - x1);
    for (const side of [-1, 1]) {
      const a = angle + Math.PI + side * (Math.PI / 6);
      roughLine(ctx, x2, y2, x2 + 15 * Math.cos(a), y2 + 15 * Math.sin(a), r);
    }
  }

  function drawMarker(ctx, e) {
    const cx = e.x + 16;
    const cy = e.y + 14;
    ctx.save();
    ctx.fillStyle = '#ef4444';
    ctx.strokeStyle = '#b91c1c';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(cx, cy, 14, Math.PI * 0.8, Math.PI * 2.2);
    ctx.lineTo(cx, e.y + 40);
    ctx.closePath();
    ctx.fill();
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.font = 'bold 12px ' + FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(String(e.text), cx, cy);
    ctx.restore();
  }

  function drawFreedraw(ctx, e) {
    const pts = e.points;
    if (pts.length === 0) return;
    ctx.save();
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    const first = pts[0].pressure;
    const pressured = typeof first === 'number' && first !== 0 && first !== 0.5;
    if (pressured) {
      for (let i = 1; i < pts.length; i++) {
        ctx.lineWidth = e.strokeWidth * (0.3 + 1.7 * (pts[i].pressure || 0));
        ctx.beginPath();
        ctx.moveTo(e.x + pts[i - 1].x, e.y + pts[i - 1].y);
        ctx.lineTo(e.x + pts[i].x, e.y + pts[i].y);
        ctx.stroke();
      }
    } else {
      ctx.beginPath();
      ctx.moveTo(e.x + pts[0].x, e.y + pts[0].y);
      for (let i = 1; i < pts.length; i++) ctx.lineTo(e.x + pts[i].x, e.y + pts[i].y);
      if (pts.length === 1) ctx.lineTo(e.x + pts[0].x + 0.1, e.y + pts[0].y);
      ctx.stroke();
    }
    ctx.restore();
  }

  function wrapText(ctx, text, maxWidth) {
    const lines = [];
    let line = '';
    for (const word of String(text).split(/\s+/)) {
      const next = line ? line + ' ' + word : word;
      if (line && ctx.measureText(next).width > maxWidth) {
        lines.push(line);
        line = word;
      } else {
        line = next;
      }
    }
    if (line) lines.push(line);
    return lines;
  }

  function drawWidget(ctx, b, e, r) {
    const size = e.fontSize || 16;
    ctx.save();
    if (e.type === 'note') {
      ctx.fillStyle = hasFill(e) ? e.fillColor : '#fff9c4';
      ctx.fillRect(b.x, b.y, b.width, b.height);
      ctx.strokeStyle = '#e0c000';
      drawRectangle(ctx, b, { fillColor: 'transparent' }, r);
      ctx.fillStyle = e.strokeColor;
      ctx.font = size + 'px ' + e.fontFamily;
      ctx.textBaseline = 'top';
      const lines = wrapText(ctx, e.text, b.width - 20);
      lines.forEach((l, i) => ctx.fillText(l, b.x + 10, b.y + 10 + i * size * 1.2));
    } else if (e.type === 'button') {
      ctx.fillStyle = '#f0f0f0';
      ctx.fillRect(b.x, b.y, b.width, b.height);
      drawRectangle(ctx, b, { fillColor: 'transparent' }, r);
      ctx.fillStyle = e.strokeColor;
      ctx.font = 'bold ' + size + 'px ' + e.fontFamily;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(e.text, b.x + b.width / 2, b.y + b.height / 2);
    } else if (e.type === 'input') {
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(b.x, b.y, b.width, b.height);
      drawRectangle(ctx, b, { fillColor: 'transparent' }, r);
      ctx.fillStyle = '#999999';
      ctx.font = size + 'px ' + e.fontFamily;
      ctx.textBaseline = 'middle';
      ctx.fillText(e.text, b.x + 10, b.y + b.height / 2);
    } else {
      ctx.fillStyle = '#e8e8e8';
      ctx.fillRect(b.x, b.y, b.width, b.height);
      drawRectangle(ctx, b, { fillColor: 'transparent' }, r);
      roughLine(ctx, b.x, b.y, b.x + b.width, b.y + b.height, r);
      roughLine(ctx, b.x + b.width, b.y, b.x, b.y + b.height, r);
      ctx.fillStyle = '#666666';
      ctx.font = size + 'px ' + e.fontFamily;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(e.text || 'Image', b.x + b.width / 2, b.y + b.height / 2);
    }
    ctx.restore();
  }

  function drawElement(ctx, e, alpha) {
    ctx.save();
    ctx.globalAlpha = (typeof e.opacity === 'number' ? e.opacity : 1) * alpha;
    ctx.strokeStyle = e.strokeColor;
    ctx.lineWidth = e.strokeWidth;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    const r = e.roughness || 0;
    const b = bounds(e);
    switch (e.type) {
      case 'rectangle': drawRectangle(ctx, b, e, r); break;
      case 'ellipse': drawEllipse(ctx, b, e, r); break;
      case 'line': roughLine(ctx, e.x, e.y, e.x + e.width, e.y + e.height, r); break;
      case 'arrow': drawArrow(ctx, e, r); break;
      case 'marker': drawMarker(ctx, e); break;
      case 'freedraw': drawFreedraw(ctx, e); break;
      case 'text':
        ctx.fillStyle = e.strokeColor;
        ctx.font = e.fontSize + 'px ' + e.fontFamily;
        ctx.textBaseline = 'top';
        ctx.fillText(e.text, e.x, e.y);
        break;
      default: drawWidget(ctx, b, e, r);
    }
    ctx.restore();
  }

  // ---- Rendering ----

  // The snapshot under its veil and the dot grid, drawn once per canvas size
  // and snapshot: a render (on every pointer move while drawing) copies it
  // instead of drawing thousands of dots again.
  let base = null;

  function baseLayer(canvas) {
    const image = sketchState.backgroundImage;
    if (base && base.width === canvas.width && base.height === canvas.height && base.image === image) return base.canvas;
    const layer = document.createElement('canvas');
    layer.width = canvas.width;
    layer.height = canvas.height;
    const ctx = layer.getContext('2d');
    if (image) {
      ctx.drawImage(image, 0, 0, layer.width, layer.height);
      ctx.fillStyle = 'rgba(255, 255, 255, 0.4)';
    } else {
      ctx.fillStyle = 'rgba(255, 255, 255, 0.5)';
    }
    ctx.fillRect(0, 0, layer.width, layer.height);
    ctx.fillStyle = '#999999';
    ctx.beginPath();
    for (let x = 20; x < layer.width; x += 20) {
      for (let y = 20; y < layer.height; y += 20) {
        ctx.moveTo(x + 1.5, y);
        ctx.arc(x, y, 1.5, 0, Math.PI * 2);
      }
    }
    ctx.fill();
    base = { canvas: layer, width: layer.width, height: layer.height, image: image };
    return layer;
  }

  function render(forExport) {
    const canvas = sketchState.canvas;
    const ctx = sketchState.ctx;
    if (!canvas || !ctx) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.drawImage(baseLayer(canvas), 0, 0);
    for (const e of sketchState.elements) drawElement(ctx, e, 1);
    if (sketchState.currentElement) drawElement(ctx, sketchState.currentElement, 0.7);
    if (forExport) return;
    const box = sketchState.selectionBox;
    if (box) {
      ctx.save();
      ctx.strokeStyle = PRIMARY;
      ctx.lineWidth = 1;
      ctx.setLineDash([5, 5]);
      ctx.fillStyle = 'rgba(99, 102, 241, 0.08)';
      const b = bounds(box);
      ctx.fillRect(b.x, b.y, b.width, b.height);
      ctx.strokeRect(b.x, b.y, b.width, b.height);
      ctx.restore();
    }
    for (const e of sketchState.selectedElements) {
      const b = bounds(e.type === 'marker' ? Object.assign({}, e, { width: 32, height: 40 }) : e);
      ctx.save();
      ctx.strokeStyle = PRIMARY;
      ctx.lineWidth = 1;
      ctx.setLineDash([4, 3]);
      ctx.strokeRect(b.x - 4, b.y - 4, b.width + 8, b.height + 8);
      ctx.setLineDash([]);
      ctx.fillStyle = '#ffffff';
      for (const [hx, hy] of [[b.x - 4, b.y - 4], [b.x + b.width + 4, b.y - 4],
        [b.x - 4, b.y + b.height + 4], [b.x + b.width + 4, b.y + b.height + 4]]) {
        ctx.fillRect(hx - 4, hy - 4, 8, 8);
        ctx.strokeRect(hx - 4, hy - 4, 8, 8);
      }
      ctx.restore();
    }
  }

  // ---- Hit testing ----

  function distanceToSegment(px, py, x1, y1, x2, y2) {
    const dx = x2 - x1;
    const dy = y2 - y1;
    const len2 = dx * dx + dy * dy;
    const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / len2));
    return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
  }

  function hits(e, x, y) {
    if (e.type === 'freedraw') {
      return e.points.some((p) => Math.hypot(x - (e.x + p.x), y - (e.y + p.y)) <= LINE_HIT);
    }
    if (LINE_TYPES.includes(e.type)) {
      return distanceToSegment(x, y, e.x, e.y, e.x + e.width, e.y + e.height) <= LINE_HIT;
    }
    const b = bounds(e);
    if (e.type === 'ellipse') {
      const rx = b.width / 2 + HIT_MARGIN;
      const ry = b.height / 2 + HIT_MARGIN;
      const nx = (x - (b.x + b.width / 2)) / rx;
      const ny = (y - (b.y + b.height / 2)) / ry;
      return nx * nx + ny * ny <= 1;
    }
    return x >= b.x - HIT_MARGIN && x <= b.x + b.width + HIT_MARGIN &&
      y >= b.y - HIT_MARGIN && y <= b.y + b.height + HIT_MARGIN;
  }

  function elementAt(x, y) {
    for (let i = sketchState.elements.length - 1; i >= 0; i--) {
      if (hits(sketchState.elements[i], x, y)) return sketchState.elements[i];
    }
    return null;
  }

  // ---- Pointer ----

  function position(ev) {
    const rect = sketchState.canvas.getBoundingClientRect();
    return { x: ev.clientX - rect.left, y: ev.clientY - rect.top };
  }

  function onPointerDown(ev) {
    if (ev.button !== undefined && ev.button !== 0) return;
    if (textBox) commitTextBox();
    const p = position(ev);
    try {
      sketchState.canvas.setPointerCapture(ev.pointerId);
    } catch (e) {
      // synthetic events have no capturable pointer
    }
    const tool = sketchState.tool;
    sketchState.dragStart = p;
    if (tool === 'select') {
      const hit = elementAt(p.x, p.y);
      if (hit) {
        if (!sketchState.selectedElements.includes(hit)) sketchState.selectedElements = [hit];
        sketchState.isDragging = true;
        sketchState.dragMoved = false;
      } else {
        sketchState.selectedElements = [];
        sketchState.isSelecting = true;
        sketchState.selectionBox = { x: p.x, y: p.y, width: 0, height: 0 };
      }
    } else if (tool === 'eraser') {
      const hit = elementAt(p.x, p.y);
      if (hit) {
        sketchState.elements = sketchState.elements.filter((e) => e !== hit);
        sketchState.selectedElements = sketchState.selectedElements.filter((e) => e !== hit);
        pushHistory();
      }
    } else if (tool === 'marker') {
      const marker = newElement('marker', p.x - 16, p.y - 40, {
        width: 32, height: 40, text: String(sketchState.annotationCounter++),
      });
      sketchState.elements.push(marker);
      pushHistory();
    } else if (tool === 'freedraw') {
      sketchState.isDrawing = true;
      sketchState.currentElement = newElement('freedraw', p.x, p.y, { points: [pointOf(ev, 0, 0)] });
    } else if (tool === 'text') {
      sketchState.isDrawing = false;
    } else {
      sketchState.isDrawing = true;
      sketchState.currentElement = newElement(tool, p.x, p.y);
    }
    render();
  }

  function pointOf(ev, x, y) {
    return {
      x: x,
      y: y,
      pressure: typeof ev.pressure === 'number' ? ev.pressure : 0.5,
      tiltX: ev.tiltX || 0,
      tiltY: ev.tiltY || 0,
    };
  }

  function onPointerMove(ev) {
    const p = position(ev);
    const start = sketchState.dragStart;
    if (sketchState.isDragging && start) {
      const dx = p.x - start.x;
      const dy = p.y - start.y;
      if (dx !== 0 || dy !== 0) {
        for (const e of sketchState.selectedElements) {
          e.x += dx;
          e.y += dy;
        }
        sketchState.dragMoved = true;
        sketchState.dragStart = p;
        render();
      }
    } else if (sketchState.isSelecting && start) {
      sketchState.selectionBox = { x: start.x, y: start.y, width: p.x - start.x, height: p.y - start.y };
      render();
    } else if (sketchState.isDrawing && sketchState.currentElement) {
      const cur = sketchState.currentElement;
      if (cur.type === 'freedraw') {
        cur.points.push(pointOf(ev, p.x - cur.x, p.y - cur.y));
      } else {
        cur.width = p.x - cur.x;
        cur.height = p.y - cur.y;
      }
      render();
    } else if (sketchState.tool === 'select') {
      const hovered = elementAt(p.x, p.y);
      sketchState.hoveredElement = hovered;
      sketchState.canvas.style.cursor = hovered ? 'move' : 'default';
    }
  }

  function onPointerUp(ev) {
    const p = position(ev);
    const tool = sketchState.tool;
    if (sketchState.isDragging) {
      sketchState.isDragging = false;
      if (sketchState.dragMoved) pushHistory();
    } else if (sketchState.isSelecting) {
      sketchState.isSelecting = false;
      const box = bounds(sketchState.selectionBox);
      sketchState.selectionBox = null;
      sketchState.selectedElements = sketchState.elements.filter((e) => {
        const b = bounds(e);
        return b.x >= box.x && b.y >= box.y && b.x + b.width <= box.x + box.width &&
          b.y + b.height <= box.y + box.height;
      });
    } else if (sketchState.isDrawing && sketchState.currentElement) {
      sketchState.isDrawing = false;
      const cur = sketchState.currentElement;
      sketchState.currentElement = null;
      if (cur.type === 'freedraw') {
        if (cur.points.length > 2) addElement(cur);
      } else if (Math.abs(cur.width) > MIN_SHAPE || Math.abs(cur.height) > MIN_SHAPE) {
        if (BOX_TYPES.includes(cur.type)) {
          const b = bounds(cur);
          Object.assign(cur, b);
        }
        if (DEFAULT_TEXT[cur.type]) cur.text = DEFAULT_TEXT[cur.type];
        if (cur.type === 'note' && !hasFill(cur)) cur.fillColor = '#fff9c4';
        addElement(cur);
      }
    } else if (tool === 'text' && sketchState.dragStart) {
      openTextBox(p.x, p.y, '', (text) => {
        if (!text) return;
        const e = newElement('text', p.x, p.y, { text: text });
        e.width = measure(e);
        e.height = e.fontSize;
        addElement(e);
      });
    }
    sketchState.dragStart = null;
    render();
  }

  function onPointerCancel() {
    sketchState.isDrawing = false;
    sketchState.isDragging = false;
    sketchState.isSelecting = false;
    sketchState.currentElement = null;
    sketchState.selectionBox = null;
    sketchState.dragStart = null;
    render();
  }

  function onDoubleClick(ev) {
    const p = position(ev);
    const hit = elementAt(p.x, p.y);
    if (!hit || !TEXT_TYPES.includes(hit.type)) return;
    const before = hit.text;
    hit.text = '';
    render();
    openTextBox(hit.x, hit.y, before, (text) => {
      if (text === null || text === before) {
        hit.text = before;
      } else {
        hit.text = text;
        if (hit.type === 'text') hit.width = measure(hit);
        pushHistory();
      }
      render();
    });
  }

  function addElement(e) {
    sketchState.elements.push(e);
    pushHistory();
  }

  function measure(e) {
    const ctx = sketchState.ctx;
    if (!ctx) return e.text.length * e.fontSize * 0.6;
    ctx.save();
    ctx.font = e.fontSize + 'px ' + e.fontFamily;
    const w = ctx.measureText(e.text).width;
    ctx.restore();
    return w;
  }

  // ---- Text box ----

  // Shows an input at (x, y); done gets the text on Enter (or when the box
  // loses focus), null on Escape.
  function openTextBox(x, y, value, done) {
    if (textBox) commitTextBox();
    const input = document.createElement('input');
    input.type = 'text';
    input.value = value;
    input.placeholder = 'Type text...';
    input.style.cssText = 'position: absolute; left: ' + x + 'px; top: ' + y + 'px; z-index: 2; min-width: 160px; ' +
      'padding: 2px 4px; border: 1px dashed ' + PRIMARY + '; background: rgba(255, 255, 255, 0.9); outline: none; ' +
      'font: ' + sketchState.fontSize + 'px ' + sketchState.fontFamily + '; color: ' + sketchState.strokeColor + ';';
    const finish = (text) => {
      if (!textBox || textBox.input !== input) return;
      textBox = null;
      if (input.parentNode) input.parentNode.removeChild(input);
      done(text);
    };
    input.addEventListener('keydown', (ev) => {
      ev.stopPropagation();
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(input.value.trim());
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        finish(null);
      }
    });
    input.addEventListener('blur', () => setTimeout(() => finish(input.value.trim()), 0));
    sketchState.container.appendChild(input);
    textBox = { input: input, finish: finish };
    input.focus();
  }

  function commitTextBox() {
    if (textBox) textBox.finish(textBox.input.value.trim());
  }

  // ---- Keys ----

  function isTextBox(node) {
    if (!node) return false;
    if (node.tagName === 'TEXTAREA' || node.isContentEditable) return true;
    return node.tagName === 'INPUT' && ['text', 'search', 'email', 'url', 'number', ''].includes(node.type || '');
  }

  function onKeyDown(ev) {
    if (!sketchState.isActive || isTextBox(document.activeElement)) return;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = ev.key.toLowerCase();
    let handled = true;
    if (ev.key === 'Escape') close();
    else if (ev.key === 'Delete' || ev.key === 'Backspace') deleteSelected();
    else if (mod && key === 'z') (ev.shiftKey ? redo : undo)();
    else if (mod && key === 'y') redo();
    else if (mod && key === 'c') sketchState.clipboard = copyElements(sketchState.selectedElements);
    else if (mod && key === 'v') paste();
    else if (mod && key === 'a') selectAll();
    else handled = false;
    if (handled) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  }

  function deleteSelected() {
    if (sketchState.selectedElements.length === 0) return;
    const gone = sketchState.selectedElements;
    sketchState.elements = sketchState.elements.filter((e) => !gone.includes(e));
    sketchState.selectedElements = [];
    pushHistory();
    render();
  }

  function paste() {
    if (sketchState.clipboard.length === 0) return;
    const copies = copyElements(sketchState.clipboard).map((e) => Object.assign(e, { id: newId(), x: e.x + 20, y: e.y + 20 }));
    sketchState.clipboard = copyElements(copies);
    sketchState.elements.push.apply(sketchState.elements, copies);
    sketchState.selectedElements = copies;
    pushHistory();
    render();
  }

  function selectAll() {
    sketchState.selectedElements = sketchState.elements.slice();
    render();
  }

  // ---- Settings ----

  function applySetting(name, value) {
    sketchState[name] = value;
    if (sketchState.selectedElements.length > 0) {
      for (const e of sketchState.selectedElements) e[name] = value;
      pushHistory();
    }
    render();
  }

  function setTool(name) {
    sketchState.tool = name;
    if (name !== 'select') sketchState.selectedElements = [];
    if (sketchState.toolbar) {
      for (const b of sketchState.toolbar.querySelectorAll('button[data-tool]')) {
        const on = b.dataset.tool === name;
        b.style.background = on ? PRIMARY : 'transparent';
        b.style.color = on ? '#ffffff' : '#1e293b';
      }
    }
    if (sketchState.canvas) sketchState.canvas.style.cursor = name === 'select' ? 'default' : 'crosshair';
    render();
  }

  // ---- Interface ----

  function el(tag, style, props) {
    const node = document.createElement(tag);
    if (style) node.style.cssText = style;
    for (const key of Object.keys(props || {})) {
      if (key === 'html') node.innerHTML = props[key];
      else if (key === 'text') node.textContent = props[key];
      else node.setAttribute(key, props[key]);
    }
    return node;
  }

  const CARD = 'background: #ffffff; border: 1px solid #e2e8f0; border-radius: 10px; ' +
    'box-shadow: 0 4px 16px rgba(15, 23, 42, 0.12); font: 13px ' + FONT + '; color: #1e293b;';

  function iconButton(id, title, icon, onClick) {
    const b = el('button', 'width: 34px; height: 34px; display: inline-flex; align-items: center; ' +
      'justify-content: center; border: none; border-radius: 6px; background: transparent; color: #1e293b; ' +
      'cursor: pointer; padding: 0;', { id: id, type: 'button', title: title, 'aria-label': title, html: icon });
    b.addEventListener('click', onClick);
    return b;
  }

  function voiceAvailable() {
    const voice = window.__korvane_voice;
    if (!voice || typeof voice.isSupported !== 'function') return false;
    try {
      return !!voice.isSupported().any;
    } catch (e) {
      return false;
    }
  }

  function buildToolbar() {
    const bar = el('div', CARD + 'position: absolute; top: 16px; left: 50%; transform: translateX(-50%); ' +
      'display: flex; align-items: center; gap: 2px; padding: 4px;', { id: '__korvane-sketch-toolbar' });
    TOOL_GROUPS.forEach((group, i) => {
      if (i > 0) bar.appendChild(el('div', 'width: 1px; height: 22px; background: #e2e8f0; margin: 0 4px;'));
      for (const [name, title] of group) {
        const b = iconButton('__korvane-tool-' + name, title, ICONS[name], () => setTool(name));
        b.dataset.tool = name;
        bar.appendChild(b);
      }
    });
    if (voiceAvailable()) {
      bar.appendChild(el('div', 'width: 1px; height: 22px; background: #e2e8f0; margin: 0 4px;'));
      bar.appendChild(iconButton('__korvane-voice-btn', 'Voice Annotation (click to speak)', ICONS.mic, toggleVoice));
    }
    return bar;
  }

  function section(title) {
    const s = el('div', 'margin-bottom: 14px;');
    s.appendChild(el('div', 'font-size: 11px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.04em; ' +
      'color: #64748b; margin-bottom: 6px;', { text: title }));
    return s;
  }

  function row(children) {
    const r = el('div', 'display: flex; align-items: center; gap: 8px; margin-bottom: 4px;');
    for (const c of children) r.appendChild(c);
    return r;
  }

  function buildSidebar() {
    const side = el('div', CARD + 'position: absolute; top: 80px; left: 16px; width: 200px; box-sizing: border-box; ' +
      'padding: 12px;', { id: '__korvane-sketch-sidebar' });
    const stroke = section('Stroke');
    const strokeColor = el('input', 'width: 36px; height: 26px; padding: 0; border: 1px solid #e2e8f0; ' +
      'border-radius: 4px; background: none; cursor: pointer;', { type: 'color', value: sketchState.strokeColor });
    strokeColor.addEventListener('input', () => applySetting('strokeColor', strokeColor.value));
    const width = el('input', 'flex: 1; min-width: 0;', { type: 'range', min: '1', max: '20', step: '1',
      value: String(sketchState.strokeWidth), title: 'Stroke width' });
    width.addEventListener('input', () => applySetting('strokeWidth', Number(width.value)));
    stroke.appendChild(row([strokeColor, width]));

    const fill = section('Fill');
    const fillColor = el('input', 'width: 36px; height: 26px; padding: 0; border: 1px solid #e2e8f0; ' +
      'border-radius: 4px; background: none; cursor: pointer;', { type: 'color', value: '#ffffff' });
    fillColor.addEventListener('input', () => applySetting('fillColor', fillColor.value));
    const noFill = el('button', 'flex: 1; padding: 4px 8px; border: 1px solid #e2e8f0; border-radius: 6px; ' +
      'background: #f8fafc; cursor: pointer; font: 12px ' + FONT + ';', { type: 'button', text: 'No Fill' });
    noFill.addEventListener('click', () => applySetting('fillColor', 'transparent'));
    fill.appendChild(row([fillColor, noFill]));

    const style = section('Sketch Style');
    const rough = el('input', 'width: 100%;', { type: 'range', min: '0', max: '2', step: '0.5',
      value: String(sketchState.roughness), title: 'Roughness' });
    rough.addEventListener('input', () => applySetting('roughness', Number(rough.value)));
    style.appendChild(rough);
    style.appendChild(row([el('span', 'font-size: 11px; color: #64748b;', { text: 'Smooth' }),
      el('span', 'flex: 1;'), el('span', 'font-size: 11px; color: #64748b;', { text: 'Rough' })]));

    const font = section('Font Size');
    const size = el('input', 'flex: 1; min-width: 0;', { type: 'range', min: '8', max: '72', step: '1',
      value: String(sketchState.fontSize), title: 'Font size' });
    const sizeLabel = el('span', 'width: 28px; text-align: right; font-size: 12px;', { text: String(sketchState.fontSize) });
    size.addEventListener('input', () => {
      sizeLabel.textContent = size.value;
      applySetting('fontSize', Number(size.value));
    });
    font.appendChild(row([size, sizeLabel]));
    font.style.marginBottom = '0';

    for (const s of [stroke, fill, style, font]) side.appendChild(s);
    return side;
  }

  function actionButton(text, primary, onClick) {
    const b = el('button', 'padding: 7px 14px; border-radius: 6px; cursor: pointer; font: 600 13px ' + FONT + '; ' +
      (primary ? 'border: none; background: ' + PRIMARY + '; color: #ffffff;'
        : 'border: 1px solid #e2e8f0; background: #ffffff; color: #1e293b;'), { type: 'button', text: text });
    b.addEventListener('click', onClick);
    return b;
  }

  function buildActions() {
    const bar = el('div', CARD + 'position: absolute; bottom: 20px; left: 50%; transform: translateX(-50%); ' +
      'display: flex; gap: 8px; padding: 8px;', { id: '__korvane-sketch-actions' });
    bar.appendChild(actionButton('Undo', false, undo));
    bar.appendChild(actionButton('Redo', false, redo));
    bar.appendChild(actionButton('Clear', false, clearAll));
    bar.appendChild(actionButton('Done', true, saveAndClose));
    return bar;
  }

  function buildInterface() {
    const container = el('div', 'position: fixed; inset: 0; z-index: ' + Z_SKETCH + '; overflow: hidden;',
      { id: '__korvane-sketch' });
    const canvas = el('canvas', 'position: absolute; left: 0; top: 0; touch-action: none;',
      { id: '__korvane-sketch-canvas' });
    canvas.width = window.innerWidth;
    canvas.height = window.innerHeight;
    container.appendChild(canvas);
    const toolbar = buildToolbar();
    container.appendChild(toolbar);
    container.appendChild(buildSidebar());
    container.appendChild(buildActions());
    const closeButton = iconButton('__korvane-sketch-close', 'Close', ICONS.close, close);
    closeButton.style.cssText += 'position: absolute; top: 16px; right: 16px; border-radius: 50%; background: #ffffff; ' +
      'box-shadow: 0 4px 16px rgba(15, 23, 42, 0.12); border: 1px solid #e2e8f0;';
    container.appendChild(closeButton);
    document.body.appendChild(container);

    sketchState.container = container;
    sketchState.canvas = canvas;
    sketchState.ctx = canvas.getContext('2d');
    sketchState.toolbar = toolbar;

    canvas.addEventListener('pointerdown', onPointerDown);
    canvas.addEventListener('pointermove', onPointerMove);
    canvas.addEventListener('pointerup', onPointerUp);
    canvas.addEventListener('pointercancel', onPointerCancel);
    canvas.addEventListener('dblclick', onDoubleClick);
    keyHandler = onKeyDown;
    document.addEventListener('keydown', keyHandler, true);
    resizeHandler = () => {
      canvas.width = window.innerWidth;
      canvas.height = window.innerHeight;
      render();
    };
    window.addEventListener('resize', resizeHandler);
    voiceCommandHandler = (ev) => onVoiceCommand(ev.detail || {});
    document.addEventListener('korvane-voice-command', voiceCommandHandler);
    setTool(sketchState.tool);
  }

  // The library loads without blocking the page; sketch mode waits this long
  // at most for one still on its way, and opens without a snapshot otherwise.
  const LIBRARY_WAIT_MS = 3000;

  function screenshotLibrary() {
    const utils = window.__korvane_utils;
    if (utils && typeof utils.screenshotLibrary === 'function') return utils.screenshotLibrary(LIBRARY_WAIT_MS);
    return Promise.resolve(typeof window.html2canvas === 'function' ? window.html2canvas : null);
  }

  // The visible part of the page, without our own interface; null when the
  // library is absent or the rendering failed.
  function snapshot() {
    return screenshotLibrary().then((render) => (render ? takeSnapshot(render) : null));
  }

  function takeSnapshot(render) {
    return Promise.resolve().then(() => render(document.body, {
      scale: 1,
      x: window.scrollX,
      y: window.scrollY,
      width: window.innerWidth,
      height: window.innerHeight,
      logging: false,
      useCORS: true,
      ignoreElements: (node) => typeof node.id === 'string' && node.id.startsWith('__korvane-'),
    })).then((canvas) => {
      console.log(PREFIX + ' Page snapshot taken');
      return canvas;
    }, (err) => {
      console.warn(PREFIX + ' Page snapshot failed:', err);
      return null;
    });
  }

  function init() {
    if (sketchState.isActive || opening || !document.body) return Promise.resolve(false);
    opening = true;
    return snapshot().then((image) => {
      opening = false;
      if (sketchState.isActive) return false;
      sketchState.backgroundImage = image;
      sketchState.isActive = true;
      buildInterface();
      render();
      return true;
    });
  }

  function close() {
    if (!sketchState.isActive) return;
    if (sketchState.isListening) stopVoice();
    textBox = null;
    if (keyHandler) document.removeEventListener('keydown', keyHandler, true);
    if (resizeHandler) window.removeEventListener('resize', resizeHandler);
    if (voiceCommandHandler) document.removeEventListener('korvane-voice-command', voiceCommandHandler);
    keyHandler = resizeHandler = voiceCommandHandler = null;
    if (sketchState.container && sketchState.container.parentNode) {
      sketchState.container.parentNode.removeChild(sketchState.container);
    }
    sketchState.container = sketchState.canvas = sketchState.ctx = sketchState.toolbar = null;
    sketchState.backgroundImage = null;
    base = null;
    sketchState.currentElement = null;
    sketchState.selectionBox = null;
    sketchState.isDrawing = sketchState.isDragging = sketchState.isSelecting = false;
    sketchState.isActive = false;
  }

  function toggle() {
    return sketchState.isActive ? close() : init();
  }

  // ---- Document ----

  function toJSON() {
    return {
      version: 1,
      timestamp: Date.now(),
      elements: copyElements(sketchState.elements),
      settings: {
        strokeColor: sketchState.strokeColor,
        fillColor: sketchState.fillColor,
        strokeWidth: sketchState.strokeWidth,
        roughness: sketchState.roughness,
        fontSize: sketchState.fontSize,
      },
    };
  }

  function fromJSON(doc) {
    if (!doc || typeof doc !== 'object') return;
    if (doc.version !== 1) console.warn(PREFIX + ' Unknown sketch version:', doc.version);
    sketchState.elements = Array.isArray(doc.elements) ? copyElements(doc.elements) : [];
    const s = doc.settings || {};
    for (const key of ['strokeColor', 'fillColor', 'strokeWidth', 'roughness', 'fontSize']) {
      if (s[key] !== undefined) sketchState[key] = s[key];
    }
    sketchState.selectedElements = [];
    pushHistory();
    render();
  }

  function toDataURL() {
    if (!sketchState.canvas) return '';
    render(true);
    const url = sketchState.canvas.toDataURL('image/png');
    render();
    return url;
  }

  function clearAll() {
    if (sketchState.elements.length === 0) return;
    sketchState.elements = [];
    sketchState.selectedElements = [];
    pushHistory();
    render();
  }

  function showMessage(text, ms) {
    if (!sketchState.container) return;
    let pill = document.getElementById('__korvane-voice-indicator');
    if (!pill) {
      pill = el('div', 'position: absolute; top: 80px; left: 50%; transform: translateX(-50%); padding: 8px 18px; ' +
        'border-radius: 999px; background: rgba(15, 23, 42, 0.9); color: #ffffff; font: 13px ' + FONT + '; ' +
        'pointer-events: none; max-width: 60%; white-space: nowrap; overflow: hidden; text-overflow: ellipsis;',
      { id: '__korvane-voice-indicator' });
      sketchState.container.appendChild(pill);
    }
    pill.textContent = text;
    pill.style.display = text ? 'block' : 'none';
    clearTimeout(messageTimer);
    if (ms) messageTimer = setTimeout(() => { pill.style.display = 'none'; }, ms);
  }

  // Sends the "sketch" message; when the page is not connected nothing is
  // sent, and the drawing stays open with a note saying so.
  function saveAndSend() {
    if (!sketchState.canvas) return false;
    const core = window.__korvane_core;
    const sent = !!core && core.isConnected() && core.send('sketch', {
      timestamp: Date.now(),
      sketch: toJSON(),
      image: toDataURL(),
      element_count: sketchState.elements.length,
    }) !== false;
    if (!sent) {
      showMessage('Not sent: this page is not connected to its proxy', 3000);
      return false;
    }
    close();
    return true;
  }

  // Done: an empty drawing just closes; otherwise the save callback (set by
  // the indicator's panel) gets the sketch once, or, without one, the sketch
  // is sent.
  function saveAndClose() {
    if (sketchState.elements.length === 0) {
      close();
      return;
    }
    const callback = sketchState.onSave;
    if (typeof callback !== 'function') {
      saveAndSend();
      return;
    }
    const saved = { sketch: toJSON(), image: toDataURL(), elementCount: sketchState.elements.length };
    sketchState.onSave = null;
    close();
    callback(saved);
  }

  // ---- Voice ----

  function onVoiceCommand(cmd) {
    if (!sketchState.isActive) return;
    if (cmd.tool) {
      setTool(cmd.tool);
    } else if (cmd.action) {
      const action = String(cmd.action).toLowerCase().replace(/[\s_-]/g, '');
      if (action === 'undo') undo();
      else if (action === 'redo') redo();
      else if (action === 'save') saveAndClose();
      else if (action === 'clear') clearAll();
      else if (action === 'close') close();
      else if (action === 'selectall') selectAll();
      else if (action === 'delete') deleteSelected();
    } else if (cmd.color) {
      applySetting('strokeColor', cmd.color);
    } else if (typeof cmd.strokeWidth === 'number') {
      applySetting('strokeWidth', cmd.strokeWidth);
    }
  }

  function stopVoice() {
    const voice = window.__korvane_voice;
    sketchState.isListening = false;
    if (voice && typeof voice.stop === 'function') voice.stop();
    showMessage('');
  }

  function toggleVoice() {
    const voice = window.__korvane_voice;
    if (!voice) return;
    if (sketchState.isListening) {
      stopVoice();
      return;
    }
    const canvas = sketchState.canvas;
    sketchState.voiceTarget = { x: canvas.width / 2 - 50, y: canvas.height / 2 };
    voice.configure({
      onResult: (r) => {
        if (!sketchState.isActive) return;
        if (!r.isFinal) {
          showMessage(r.transcript || 'Listening...');
          return;
        }
        const text = String(r.transcript || '').trim();
        if (text) {
          const t = sketchState.voiceTarget;
          const e = newElement('text', t.x, t.y, { text: text });
          e.width = measure(e);
          e.height = e.fontSize;
          addElement(e);
          t.y += sketchState.fontSize + 10;
          render();
        }
        stopVoice();
      },
      onError: (err) => {
        sketchState.isListening = false;
        showMessage('Error: ' + ((err && (err.message || err.error)) || 'voice failed'), 3000);
      },
      onStateChange: (s) => {
        const listening = typeof s === 'boolean' ? s : !!(s && s.isListening);
        if (!listening && sketchState.isListening) {
          sketchState.isListening = false;
          showMessage('');
        }
      },
    });
    const started = voice.start('annotate', sketchState.voiceTarget);
    Promise.resolve(started).then((res) => {
      if (res && res.success === false) {
        showMessage('Error: ' + (res.error || 'voice unavailable'), 3000);
        return;
      }
      sketchState.isListening = true;
      showMessage('Listening...');
    });
  }

  window.__korvane_sketch = {
    init: init,
    close: close,
    toggle: toggle,
    toJSON: toJSON,
    fromJSON: fromJSON,
    toDataURL: toDataURL,
    saveAndSend: saveAndSend,
    saveAndClose: saveAndClose,
    state: sketchState,
    setTool: setTool,
    undo: undo,
    redo: redo,
    clearAll: clearAll,
    get onSave() {
      return sketchState.onSave;
    },
    set onSave(fn) {
      sketchState.onSave = typeof fn === 'function' ? fn : null;
    },
  };
})();
