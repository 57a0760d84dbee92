// Audit module
// Page quality checks in one call each: DOM complexity, CSS usage, security basics and page metadata.
(function() {
  'use strict';

  // The system's own interface (ids beginning with __korvane: the indicator,
  // its panel and style sheet, the screenshot library's script) is no part
  // of the page under audit.
  function isOwn(element) {
    const utils = window.__korvane_utils;
    return !!(utils && utils.isOwnElement(element));
  }

  function pageElements(list) {
    return Array.from(list).filter((element) => !isOwn(element));
  }

  function pageSheets() {
    return Array.from(document.styleSheets).filter((sheet) => !isOwn(sheet.ownerNode));
  }

  function failure(e) {
    return { error: e && typeof e.message === 'string' ? e.message : String(e) };
  }

  function summary(issues) {
    return {
      issues: issues,
      count: issues.length,
      errors: issues.filter((i) => i.severity === 'error').length,
      warnings: issues.filter((i) => i.severity === 'warning').length,
    };
  }

  function auditDOMComplexity() {
    try {
      const all = pageElements(document.getElementsByTagName('*'));
      let maxDepth = 0;
      const seen = new Set();
      const duplicateIds = [];
      let elementsWithId = 0;
      for (const element of all) {
        let depth = 0;
        for (let node = element.parentElement; node; node = node.parentElement) depth++;
        if (depth > maxDepth) maxDepth = depth;
        if (element.id) {
          elementsWithId++;
          if (seen.has(element.id)) duplicateIds.push(element.id);
          else seen.add(element.id);
        }
      }
      return {
        totalElements: all.length,
        maxDepth: maxDepth,
        duplicateIds: duplicateIds,
        elementsWithId: elementsWithId,
        forms: pageElements(document.forms).length,
        images: pageElements(document.images).length,
        links: pageElements(document.links).length,
        scripts: pageElements(document.scripts).length,
        stylesheets: pageSheets().length,
        iframes: pageElements(document.getElementsByTagName('iframe')).length,
      };
    } catch (e) {
      return failure(e);
    }
  }

  // Rules of nested groups (media, supports, layers) count as well.
  function countImportant(rules) {
    let count = 0;
    for (const rule of rules) {
      if (rule.cssRules && rule.cssRules.length) count += countImportant(rule.cssRules);
      else if (rule.cssText && rule.cssText.includes('!important')) count++;
    }
    return count;
  }

  function auditCSS() {
    try {
      const inlineStyleCount = pageElements(document.querySelectorAll('[style]')).length;
      let importantCount = 0;
      const sheets = pageSheets();
      for (const sheet of sheets) {
        let rules;
        try {
          rules = sheet.cssRules;
        } catch (e) {
          continue;  // cross-origin sheets cannot be read
        }
        if (rules) importantCount += countImportant(rules);
      }
      const issues = [];
      if (inlineStyleCount > 10) {
        issues.push({
          type: 'excessive-inline-styles',
          severity: 'warning',
          message: 'Many elements with inline styles (' + inlineStyleCount + ')',
          count: inlineStyleCount,
        });
      }
      if (importantCount > 5) {
        issues.push({
          type: 'excessive-important',
          severity: 'warning',
          message: 'Many !important declarations (' + importantCount + ')',
          count: importantCount,
        });
      }
      return {
        issues: issues,
        inlineStyleCount: inlineStyleCount,
        importantCount: importantCount,
        stylesheetCount: sheets.length,
      };
    } catch (e) {
      return failure(e);
    }
  }

  function startsHttp(value) {
    return typeof value === 'string' && value.trim().toLowerCase().startsWith('http:');
  }

  function auditSecurity() {
    try {
      const issues = [];
      if (window.location.protocol === 'https:') {
        const resources = [];
        const kinds = [['script[src]', 'src', 'script'], ['link[href]', 'href', 'stylesheet'], ['img[src]', 'src', 'image']];
        for (const [selector, attribute, type] of kinds) {
          for (const element of pageElements(document.querySelectorAll(selector))) {
            const url = element.getAttribute(attribute);
            if (startsHttp(url)) resources.push({ type: type, url: url });
          }
        }
        if (resources.length) {
          issues.push({
            type: 'mixed-content',
            severity: 'error',
            message: 'Mixed content detected (' + resources.length + ' HTTP resources)',
            resources: resources,
          });
        }
      }
      const insecureForms = pageElements(document.querySelectorAll('form[action]'))
        .filter((form) => startsHttp(form.getAttribute('action'))).length;
      if (insecureForms) {
        issues.push({
          type: 'insecure-form',
          severity: 'error',
          message: 'Forms with insecure (HTTP) action URLs',
          count: insecureForms,
        });
      }
      const openers = pageElements(document.querySelectorAll('a[target]')).filter((link) => {
        if (link.getAttribute('target').trim().toLowerCase() !== '_blank') return false;
        const rel = (link.getAttribute('rel') || '').toLowerCase().split(/\s+/);
        return !rel.includes('noopener');
      }).length;
      if (openers) {
        issues.push({
          type: 'missing-noopener',
          severity: 'warning',
          message: 'Links with target="_blank" missing rel="noopener"',
          count: openers,
        });
      }
      // Autocomplete is on unless the field says otherwise ("off", or a
      // password purpose such as "new-password").
      const passwords = pageElements(document.querySelectorAll('input')).filter((input) => {
        if ((input.getAttribute('type') || '').toLowerCase() !== 'password') return false;
        const autocomplete = (input.getAttribute('autocomplete') || 'on').trim().toLowerCase();
        return autocomplete === 'on' || autocomplete === '';
      }).length;
      if (passwords) {
        issues.push({
          type: 'password-autocomplete',
          severity: 'warning',
          message: 'Password fields with autocomplete enabled',
          count: passwords,
        });
      }
      return summary(issues);
    } catch (e) {
      return failure(e);
    }
  }

  function auditPageQuality() {
    try {
      const issues = [];
      const viewport = document.querySelector('meta[name="viewport"]');
      if (!viewport) {
        issues.push({ type: 'missing-viewport', severity: 'warning', message: 'Missing viewport meta tag' });
      }
      if (!document.querySelector('meta[name="description"]')) {
        issues.push({ type: 'missing-description', severity: 'info', message: 'Missing meta description' });
      }
      const h1 = pageElements(document.getElementsByTagName('h1')).length;
      if (h1 === 0) {
        issues.push({ type: 'missing-h1', severity: 'warning', message: 'Page missing H1 heading' });
      } else if (h1 > 1) {
        issues.push({ type: 'multiple-h1', severity: 'info', message: 'Multiple H1 headings found', count: h1 });
      }
      const lang = document.documentElement.getAttribute('lang') || '';
      if (!lang.trim()) {
        issues.push({ type: 'missing-lang', severity: 'warning', message: 'HTML element missing lang attribute' });
      }
      const title = document.title || '';
      if (!title.trim()) {
        issues.push({ type: 'missing-title', severity: 'error', message: 'Page missing or empty title' });
      }
      const result = { issues: issues, count: issues.length, title: title, lang: lang };
      if (viewport) result.viewport = viewport.getAttribute('content') || '';
      return result;
    } catch (e) {
      return failure(e);
    }
  }

  window.__korvane_audit = {
    auditDOMComplexity: auditDOMComplexity,
    auditCSS: auditCSS,
    auditSecurity: auditSecurity,
    auditPageQuality: auditPageQuality,
  };
})();
