// Tree module
// Walks down to an element's descendants and up through its ancestors.
(function() {
  'use strict';

  const NOT_FOUND = 'Element not found';

  function utils() {
    return window.__korvane_utils;
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  // An element that fails the filter is left out but still descended into.
  function walkChildren(selector, depth, filter) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const limit = depth === undefined || depth === null ? 1 : Number(depth);
      const accept = typeof filter === 'function' ? filter : null;
      const elements = [];
      const visit = (node, level) => {
        for (const child of node.children) {
          if (!accept || accept(child)) {
            elements.push({ element: child, selector: utils().generateSelector(child), depth: level });
          }
          if (level < limit) visit(child, level + 1);
        }
      };
      visit(element, 1);
      return { elements: elements, count: elements.length };
    } catch (e) {
      return failure(e);
    }
  }

  function walkParents(selector) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      const parents = [];
      for (let node = element.parentElement; node; node = node.parentElement) {
        parents.push({ element: node, selector: utils().generateSelector(node), tag: node.tagName.toLowerCase() });
      }
      return { parents: parents, count: parents.length };
    } catch (e) {
      return failure(e);
    }
  }

  function findAncestor(selector, condition) {
    try {
      const element = utils().resolveElement(selector);
      if (!element) return { error: NOT_FOUND };
      if (typeof condition !== 'function') return { error: 'Condition must be a function' };
      for (let node = element.parentElement; node; node = node.parentElement) {
        if (condition(node)) return { element: node, selector: utils().generateSelector(node) };
      }
      return { found: false };
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_tree = {
    walkChildren: walkChildren,
    walkParents: walkParents,
    findAncestor: findAncestor,
  };
})();
