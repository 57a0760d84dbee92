// Inspection module
// One element's attributes, geometry, box model, layout, container, stacking, transform and overflow.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  // Resolves the selector and runs fn on the element, turning a missing
  // element and any exception into an error object.
  function withElement(selector, fn) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      return fn(element);
    } catch (e) {
      return failure(e);
    }
  }

  function sides(style, prefix, suffix) {
    const parse = utils().parseValue;
    return {
      top: parse(style[prefix + 'Top' + suffix]),
      right: parse(style[prefix + 'Right' + suffix]),
      bottom: parse(style[prefix + 'Bottom' + suffix]),
      left: parse(style[prefix + 'Left' + suffix]),
    };
  }

  function getElementInfo(selector) {
    return withElement(selector, (element) => {
      const attributes = {};
      for (const attr of element.attributes) attributes[attr.name] = attr.value;
      return {
        element: element,
        selector: utils().generateSelector(element),
        tag: element.tagName.toLowerCase(),
        id: element.id || null,
        classes: Array.from(element.classList),
        attributes: attributes,
      };
    });
  }

  function getPosition(selector) {
    return withElement(selector, (element) => {
      const rect = utils().getRect(element);
      if (!rect) return { error: 'Failed to get bounding rect' };
      const scrollX = window.scrollX || window.pageXOffset || 0;
      const scrollY = window.scrollY || window.pageYOffset || 0;
      return {
        rect: {
          x: rect.x,
          y: rect.y,
          width: rect.width,
          height: rect.height,
          top: rect.top,
          right: rect.right,
          bottom: rect.bottom,
          left: rect.left,
        },
        viewport: { x: rect.left, y: rect.top },
        document: { x: rect.left + scrollX, y: rect.top + scrollY },
        scroll: { x: scrollX, y: scrollY },
      };
    });
  }

  function getComputed(selector, properties) {
    return withElement(selector, (element) => utils().safeGetComputed(element, properties));
  }

  function getBox(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      const padding = sides(style, 'padding', '');
      return {
        margin: sides(style, 'margin', ''),
        border: sides(style, 'border', 'Width'),
        padding: padding,
        content: {
          width: element.clientWidth - padding.left - padding.right,
          height: element.clientHeight - padding.top - padding.bottom,
        },
      };
    });
  }

  function getLayout(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      const result = {
        display: style.display,
        position: style.position,
        float: style.cssFloat,
        clear: style.clear,
      };
      const parent = element.parentElement;
      const parentDisplay = parent ? window.getComputedStyle(parent).display : '';
      if (style.display.includes('flex')) {
        result.flexbox = {
          container: true,
          direction: style.flexDirection,
          wrap: style.flexWrap,
          justifyContent: style.justifyContent,
          alignItems: style.alignItems,
          alignContent: style.alignContent,
        };
      } else if (parentDisplay.includes('flex')) {
        result.flexbox = {
          container: false,
          flex: style.flex,
          flexGrow: style.flexGrow,
          flexShrink: style.flexShrink,
          flexBasis: style.flexBasis,
          alignSelf: style.alignSelf,
          order: style.order,
        };
      }
      if (style.display.includes('grid')) {
        result.grid = {
          container: true,
          templateColumns: style.gridTemplateColumns,
          templateRows: style.gridTemplateRows,
          gap: style.gap,
          autoFlow: style.gridAutoFlow,
        };
      } else if (parentDisplay.includes('grid')) {
        result.grid = {
          container: false,
          column: style.gridColumn,
          row: style.gridRow,
          area: style.gridArea,
        };
      }
      return result;
    });
  }

  function getContainer(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      const name = style.containerName;
      return {
        type: style.containerType || 'normal',
        name: name && name !== 'none' ? name : null,
        contain: style.contain || 'none',
      };
    });
  }

  function getStacking(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      const context = utils().getStackingContext(element);
      return {
        zIndex: style.zIndex,
        position: style.position,
        context: context ? utils().generateSelector(context) : null,
        opacity: parseFloat(style.opacity),
        transform: style.transform,
        filter: style.filter,
      };
    });
  }

  function getTransform(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      const transform = style.transform;
      if (!transform || transform === 'none') {
        return { matrix: null, translate: { x: 0, y: 0 }, rotate: 0, scale: { x: 1, y: 1 } };
      }
      return { matrix: transform, transform: transform, transformOrigin: style.transformOrigin };
    });
  }

  function getOverflow(selector) {
    return withElement(selector, (element) => {
      const style = window.getComputedStyle(element);
      return {
        x: style.overflowX,
        y: style.overflowY,
        scrollWidth: element.scrollWidth,
        scrollHeight: element.scrollHeight,
        clientWidth: element.clientWidth,
        clientHeight: element.clientHeight,
        scrollTop: element.scrollTop,
        scrollLeft: element.scrollLeft,
        hasOverflow: element.scrollWidth > element.clientWidth || element.scrollHeight > element.clientHeight,
      };
    });
  }

  window.__korvane_inspection = {
    getElementInfo: getElementInfo,
    getPosition: getPosition,
    getComputed: getComputed,
    getBox: getBox,
    getLayout: getLayout,
    getContainer: getContainer,
    getStacking: getStacking,
    getTransform: getTransform,
    getOverflow: getOverflow,
  };
})();
