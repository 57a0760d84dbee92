/*
 * Builds the Markdown reference for the `__korvane` page functions and answers the proxy tool's
 * help and describe requests from it. Two constant tables, one of categories and one of functions,
 * are filled once at start-up and only read afterwards. From them one routine renders the whole
 * reference as a single page and another renders the page of one function found by its name. The
 * last function chooses between the two by looking at the input, and returns no answer when the
 * input asks for neither. None of this needs a running proxy or a connected page.
 */
#include "internal/tools/reference.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace zelk::tools {

namespace {

// The shared parameter line for functions that take either a CSS selector or an element. Entries
// that accept only a selector string, such as waitForElement, write their own line and must not
// use this one. The highlight entry spells out the same words itself, so a change of wording here
// does not reach it.
constexpr const char* kSelector = "selector: string|Element - CSS selector or DOM element";

// Each row is a category name and its description, in the order the overview prints them. The name
// is also the key that function entries repeat in their second field. Nothing compares the two
// tables, so a category renamed here must be renamed in functions() as well, or the overview's
// category list and its headings will disagree.
std::vector<APICategory> categories() {
  // Two of the names differ only in their ending: "interactive" holds functions that involve the
  // user or measure elements, while "interactions" holds the recorded clicks, keys and scrolling.
  // A function entry that uses the wrong one still compiles and appears under the wrong heading.
  return {
      {"logging", "Send custom log messages to the proxy server"},
      {"screenshot", "Capture screenshots of the page or elements"},
      {"inspection", "Get detailed information about DOM elements"},
      {"tree", "Walk and navigate the DOM tree"},
      {"visual", "Check visibility and viewport state"},
      {"layout", "Diagnose layout issues (overflow, stacking, offscreen)"},
      {"overlay", "Highlight elements visually on the page"},
      {"interactive", "Interactive element selection and measurement"},
      {"capture", "Capture page state, styles, and network info"},
      {"accessibility", "Accessibility auditing and information"},
      {"audit", "Page quality audits (DOM complexity, CSS, security)"},
      {"interactions", "Track and query user interactions (clicks, keyboard, scroll)"},
      {"mutations", "Track and query DOM mutations (added, removed, modified)"},
      {"indicator", "Control the floating indicator bug"},
      {"sketch", "Wireframing and annotation mode"},
      {"connection", "WebSocket connection status"},
  };
}

// Each entry gives, in this order, the name, category, description, signature, parameter lines,
// return value and example. The fields are set by position and nearly all are plain strings, so
// two swapped strings compile and show up only in the rendered text. Entries of one category must
// stay next to each other, because the overview starts a new heading each time the category
// changes from one entry to the next.
std::vector<APIFunction> functions() {
  // A name is what a caller passes to describe, so members of a sub-object carry their prefix:
  // "interactions.clear", "mutations.clear" and "sketch.clear" are three entries, and a bare
  // "clear" matches none of them. Names must stay unique, since the lookup stops at the first
  // match. In signatures a question mark after a parameter means it may be left out. An empty
  // parameter list, as for findOverflows, drops the parameter section from that function's page.
  return {
      // logging
      {"log", "logging", "Send a custom log message to the proxy server", "log(message, level?, data?)",
       {"message: string - The log message", "level: string - Log level: debug, info, warn, error (default: info)",
        "data: object - Optional additional data"},
       "void", "__korvane.log('User clicked button', 'info', {buttonId: 'submit'})"},
      {"debug", "logging", "Send a debug-level log message", "debug(message, data?)",
       {"message: string - The log message", "data: object - Optional additional data"}, "void",
       "__korvane.debug('Render started', {component: 'Header'})"},
      {"info", "logging", "Send an info-level log message", "info(message, data?)",
       {"message: string - The log message", "data: object - Optional additional data"}, "void",
       "__korvane.info('Form submitted', {formId: 'signup'})"},
      {"warn", "logging", "Send a warning-level log message", "warn(message, data?)",
       {"message: string - The log message", "data: object - Optional additional data"}, "void",
       "__korvane.warn('Slow response', {ms: 1200})"},
      {"error", "logging", "Send an error-level log message", "error(message, data?)",
       {"message: string - The log message", "data: object - Optional additional data"}, "void",
       "__korvane.error('Payment failed', {code: 402})"},

      // screenshot
      {"screenshot", "screenshot", "Capture a screenshot of the page or a specific element",
       "screenshot(name?, selector?)",
       {"name: string - Screenshot name (default: screenshot_<timestamp>)",
        "selector: string - CSS selector for element to capture (default: body)"},
       "Promise<{name, width, height, selector}>",
       // A backslash and an n, not a line break: the example reads as one line.
       "await __korvane.screenshot('homepage')\\nawait __korvane.screenshot('header', '#main-header')"},

      // inspection
      {"getElementInfo", "inspection", "Get basic information about an element (tag, id, classes, attributes)",
       "getElementInfo(selector)", {kSelector}, "{tag, id, classes, attributes, text, html, dimensions, position}",
       "__korvane.getElementInfo('#submit-btn')"},
      {"getPosition", "inspection", "Get the position and size of an element in the viewport and the document",
       "getPosition(selector)", {kSelector}, "{top, right, bottom, left, width, height, x, y}",
       "__korvane.getPosition('.header')"},
      {"getComputed", "inspection", "Get computed CSS property values of an element",
       "getComputed(selector, properties?)",
       {kSelector, "properties: string[] - CSS properties to read (default: common layout properties)"},
       "{property: value, ...}", "__korvane.getComputed('.card', ['display', 'position', 'zIndex'])"},
      {"getBox", "inspection", "Get the box model (content, padding, border, margin) of an element",
       "getBox(selector)", {kSelector}, "{content, padding, border, margin} with {top, right, bottom, left}",
       "__korvane.getBox('.card')"},
      {"getLayout", "inspection", "Get layout information (display, position, float, flexbox and grid details)",
       "getLayout(selector)", {kSelector}, "{display, position, float, flexbox?, grid?}",
       "__korvane.getLayout('.container')"},
      {"getContainer", "inspection", "Get the containing block, scroll container and offset parent of an element",
       "getContainer(selector)", {kSelector}, "{containingBlock, scrollContainer, offsetParent}",
       "__korvane.getContainer('.dropdown')"},
      {"getStacking", "inspection", "Get stacking context information (z-index and what creates the context)",
       "getStacking(selector)", {kSelector}, "{zIndex, createsContext, reason?, parentContext}",
       "__korvane.getStacking('.modal')"},
      {"getTransform", "inspection", "Get the CSS transform of an element and its matrix", "getTransform(selector)",
       {kSelector}, "{transform, transformOrigin, matrix}", "__korvane.getTransform('.rotated')"},
      {"getOverflow", "inspection", "Get overflow settings and scroll dimensions of an element",
       "getOverflow(selector)", {kSelector},
       "{overflow, overflowX, overflowY, scrollWidth, scrollHeight, isScrollable}",
       "__korvane.getOverflow('.scroll-area')"},

      // tree
      {"walkChildren", "tree", "Walk the descendants of an element", "walkChildren(selector, options?)",
       {kSelector, "options: object - Walk options such as depth (default: direct children only)"},
       "[{element, depth, path}, ...]", "__korvane.walkChildren('nav')"},
      {"walkParents", "tree", "List the ancestors of an element up to the root", "walkParents(selector)",
       {kSelector}, "[{element, depth}, ...]", "__korvane.walkParents('#submit-btn')"},
      {"findAncestor", "tree", "Find the nearest ancestor that matches a condition",
       "findAncestor(selector, condition)",
       {kSelector, "condition: function - Called with each ancestor; return true to select it"}, "Element|null",
       "__korvane.findAncestor('#submit-btn', el => el.tagName === 'FORM')"},

      // visual
      {"isVisible", "visual", "Check whether an element is visible, and why not", "isVisible(selector)",
       {kSelector}, "{visible: boolean, reasons?: string[]}", "__korvane.isVisible('.tooltip')"},
      {"isInViewport", "visual", "Check whether an element is in the viewport and how much of it shows",
       "isInViewport(selector, threshold?)",
       {kSelector, "threshold: number - Fraction of the element that must be visible, 0 to 1 (optional)"},
       "{inViewport: boolean, percentVisible: number, position}", "__korvane.isInViewport('#footer')"},
      {"checkOverlap", "visual", "Check whether two elements overlap", "checkOverlap(selector1, selector2)",
       {"selector1: string|Element - First element", "selector2: string|Element - Second element"},
       "{overlaps: boolean, intersection?: {x, y, width, height}}", "__korvane.checkOverlap('.modal', '.header')"},

      // layout
      {"findOverflows", "layout", "Find elements whose content overflows them", "findOverflows()", {},
       "[{element, overflow, width, parentWidth}, ...]", "__korvane.findOverflows()"},
      {"findStackingContexts", "layout", "Find the elements that create stacking contexts", "findStackingContexts()",
       {}, "[{element, zIndex, reason}, ...]", "__korvane.findStackingContexts()"},
      {"findOffscreen", "layout", "Find elements positioned outside the viewport", "findOffscreen()", {},
       "[{element, position, distance}, ...]", "__korvane.findOffscreen()"},

      // overlay
      {"highlight", "overlay", "Highlight an element with a colored overlay", "highlight(selector, options?)",
       {"selector: string|Element - CSS selector or DOM element",
        "options: {color?, label?, duration?} - Highlight options"},
       "string - Overlay ID for removal",
       "__korvane.highlight('.error', {color: 'rgba(255, 0, 0, 0.3)', duration: 3000})"},
      {"removeHighlight", "overlay", "Remove one highlight overlay", "removeHighlight(id)",
       {"id: string - Overlay ID returned by highlight"}, "void", "__korvane.removeHighlight('highlight-1')"},
      {"clearAllOverlays", "overlay", "Remove every highlight overlay from the page", "clearAllOverlays()", {},
       "void", "__korvane.clearAllOverlays()"},

      // interactive
      {"selectElement", "interactive", "Let the user pick an element on the page with the mouse", "selectElement()",
       {}, "Promise<Element> - The selected element", "await __korvane.selectElement()"},
      {"waitForElement", "interactive", "Wait until an element matching a selector appears",
       "waitForElement(selector, timeout?)",
       {"selector: string - CSS selector to wait for", "timeout: number - Maximum wait in ms (default: 5000)"},
       "Promise<Element>", "await __korvane.waitForElement('.results', 10000)"},
      {"ask", "interactive", "Ask the user a question in a dialog on the page", "ask(question, options?)",
       {"question: string - The question to show", "options: string[] - Answer buttons (default: ['Yes', 'No'])"},
       "Promise<string> - User's answer", "await __korvane.ask('Does the layout look right?', ['Yes', 'No'])"},
      {"measureBetween", "interactive", "Measure the distance between two elements",
       "measureBetween(selector1, selector2)",
       {"selector1: string|Element - First element", "selector2: string|Element - Second element"},
       "{horizontal, vertical, diagonal}", "__korvane.measureBetween('#logo', '#nav')"},

      // capture
      {"captureDOM", "capture", "Capture a snapshot of the page's HTML", "captureDOM(selector?)",
       {"selector: string - Element to capture (default: the whole document)"},
       "{html, text, elementCount, timestamp}", "__korvane.captureDOM()"},
      {"captureStyles", "capture", "Capture the page's stylesheets and inline styles", "captureStyles()", {},
       "{stylesheets: [...], inlineStyles: [...]}", "__korvane.captureStyles()"},
      {"captureState", "capture", "Capture page state (URL, viewport, scroll, forms and storage)", "captureState()",
       {}, "{url, title, viewport, scroll, forms, localStorage, sessionStorage}", "__korvane.captureState()"},
      {"captureNetwork", "capture", "Capture navigation timing and the resources the page loaded",
       "captureNetwork()", {}, "{timing, resources: [...], paintTiming}", "__korvane.captureNetwork()"},

      // accessibility
      {"getA11yInfo", "accessibility", "Get the accessibility information (role, name, state) of an element",
       "getA11yInfo(selector)", {kSelector},
       "{role, ariaLabel, ariaLabelledBy, ariaDescribedBy, ariaHidden, ariaExpanded, ariaDisabled, tabIndex, "
       "focusable, accessibleName}",
       "__korvane.getA11yInfo('#submit-btn')"},
      {"getContrast", "accessibility",
       "Compute the WCAG contrast ratio of two CSS colors, or of an element's text color against its background",
       "getContrast(foreground, background?)",
       {"foreground: string|Element - A CSS color (any form: rgb(), hex, oklch(), ...), or a selector or element "
        "whose text is measured",
        "background: string - A CSS color; omitted when the first argument names an element"},
       "{ratio, passesAA, passesAALarge, passesAAA, passesAAALarge}, plus {foreground, background} as rgb() for an "
       "element",
       "__korvane.getContrast('rgb(119, 119, 119)', 'rgb(255, 255, 255)')"},
      {"getTabOrder", "accessibility", "List the focusable elements in keyboard tab order", "getTabOrder()", {},
       "{elements: [{element, selector, tabIndex, accessibleName}, ...], count}", "__korvane.getTabOrder()"},
      {"getScreenReaderText", "accessibility", "Get the text a screen reader announces for an element",
       "getScreenReaderText(selector)", {kSelector}, "{text, parts: [...]}",
       "__korvane.getScreenReaderText('#menu-toggle')"},
      {"auditAccessibility", "accessibility", "Run an accessibility audit of the whole page", "auditAccessibility()",
       {}, "{issues: [{type, severity, message, element, selector}, ...], count, errors, warnings}",
       "__korvane.auditAccessibility()"},

      // audit
      {"auditDOMComplexity", "audit", "Measure the size and nesting depth of the DOM, duplicate ids and resources",
       "auditDOMComplexity()", {},
       "{totalElements, maxDepth, duplicateIds, elementsWithId, forms, images, links, scripts, stylesheets, "
       "iframes}",
       "__korvane.auditDOMComplexity()"},
      {"auditCSS", "audit", "Audit CSS for inline styles and !important use", "auditCSS()", {},
       "{issues: [{type, severity, message, count}, ...], inlineStyleCount, importantCount, stylesheetCount}",
       "__korvane.auditCSS()"},
      {"auditSecurity", "audit",
       "Check the page for mixed content, insecure forms, target=_blank without noopener and password autocomplete",
       "auditSecurity()", {}, "{issues: [{type, severity, message, count?, resources?}, ...], count, errors, warnings}",
       "__korvane.auditSecurity()"},
      {"auditPageQuality", "audit", "Check the page's metadata: viewport, description, h1 headings, lang and title",
       "auditPageQuality()", {}, "{issues: [{type, severity, message, count?}, ...], count, title, lang, viewport?}",
       "__korvane.auditPageQuality()"},

      // interactions
      {"interactions.getHistory", "interactions", "Get the most recent user interactions",
       "interactions.getHistory(count?)", {"count: number - Number of interactions to return (default: 50)"},
       "[{event_type, target, position?, key?, value?, scroll_position?, timestamp}, ...]",
       "__korvane.interactions.getHistory(10)"},
      {"interactions.getLastClick", "interactions", "Get the most recent click", "interactions.getLastClick()", {},
       "{event_type, target, position, timestamp}|null", "__korvane.interactions.getLastClick()"},
      {"interactions.getClicksOn", "interactions", "Get the clicks on elements matching a selector",
       "interactions.getClicksOn(selector)", {"selector: string - Text to find in the clicked element's selector"},
       "[{event_type, target, position, timestamp}, ...]", "__korvane.interactions.getClicksOn('#submit-btn')"},
      {"interactions.getMouseTrail", "interactions", "Get mouse movement samples around a timestamp",
       "interactions.getMouseTrail(timestamp, windowMs?)",
       {"timestamp: number - Center timestamp", "windowMs: number - Time window in ms (default: 5000)"},
       "[{event_type, position, wall_time, interaction_time, timestamp, target?}, ...]",
       "__korvane.interactions.getMouseTrail(Date.now(), 2000)"},
      {"interactions.getLastClickContext", "interactions", "Get the last click with the mouse movement around it",
       "interactions.getLastClickContext(trailMs?)",
       {"trailMs: number - Mouse trail window in ms (default: 2000)"}, "{click, mouseTrail}|null",
       "__korvane.interactions.getLastClickContext()"},
      {"interactions.clear", "interactions", "Clear the interaction history", "interactions.clear()", {}, "void",
       "__korvane.interactions.clear()"},

      // mutations
      {"mutations.getHistory", "mutations", "Get the most recent DOM mutations", "mutations.getHistory(count?)",
       {"count: number - Number of mutations to return (default: 50)"},
       "[{mutation_type, target, added?, removed?, attribute?, timestamp}, ...]",
       "__korvane.mutations.getHistory(20)"},
      {"mutations.getAdded", "mutations", "Get the elements added to the DOM", "mutations.getAdded(since?)",
       {"since: number - Only mutations after this timestamp (default: 0)"},
       "[{mutation_type: 'added', target, added, timestamp}, ...]",
       "__korvane.mutations.getAdded(Date.now() - 5000)"},
      {"mutations.getRemoved", "mutations", "Get the elements removed from the DOM", "mutations.getRemoved(since?)",
       {"since: number - Only mutations after this timestamp (default: 0)"},
       "[{mutation_type: 'removed', target, removed, timestamp}, ...]", "__korvane.mutations.getRemoved()"},
      {"mutations.getModified", "mutations", "Get the attribute changes", "mutations.getModified(since?)",
       {"since: number - Only mutations after this timestamp (default: 0)"},
       "[{mutation_type: 'attributes', target, attribute, timestamp}, ...]", "__korvane.mutations.getModified()"},
      {"mutations.highlightRecent", "mutations", "Highlight the elements added recently",
       "mutations.highlightRecent(duration?)", {"duration: number - How far back to look in ms (default: 5000)"},
       "void", "__korvane.mutations.highlightRecent(5000)"},
      {"mutations.clear", "mutations", "Clear the mutation history", "mutations.clear()", {}, "void",
       "__korvane.mutations.clear()"},
      {"mutations.pause", "mutations", "Pause mutation tracking", "mutations.pause()", {}, "void",
       "__korvane.mutations.pause()"},
      {"mutations.resume", "mutations", "Resume mutation tracking", "mutations.resume()", {}, "void",
       "__korvane.mutations.resume()"},

      // indicator
      {"indicator.show", "indicator", "Show the floating indicator", "indicator.show()", {}, "void",
       "__korvane.indicator.show()"},
      {"indicator.hide", "indicator", "Hide the floating indicator", "indicator.hide()", {}, "void",
       "__korvane.indicator.hide()"},
      {"indicator.toggle", "indicator", "Show or hide the floating indicator", "indicator.toggle()", {}, "void",
       "__korvane.indicator.toggle()"},
      {"indicator.togglePanel", "indicator", "Open or close the indicator's message panel",
       "indicator.togglePanel()", {}, "void", "__korvane.indicator.togglePanel()"},
      {"indicator.destroy", "indicator", "Remove the floating indicator from the page", "indicator.destroy()", {},
       "void", "__korvane.indicator.destroy()"},

      // sketch
      {"sketch.open", "sketch", "Open sketch mode over the page", "sketch.open()", {}, "void",
       "__korvane.sketch.open()"},
      {"sketch.close", "sketch", "Close sketch mode", "sketch.close()", {}, "void", "__korvane.sketch.close()"},
      {"sketch.toggle", "sketch", "Open or close sketch mode", "sketch.toggle()", {}, "void",
       "__korvane.sketch.toggle()"},
      {"sketch.setTool", "sketch", "Set the active drawing tool", "sketch.setTool(tool)",
       {"tool: string - Tool name: select, rectangle, ellipse, line, arrow, freedraw, text, note, button, input, "
        "image, eraser"},
       "void", "__korvane.sketch.setTool('rectangle')"},
      {"sketch.save", "sketch", "Save the sketch and send it to the AI assistant", "sketch.save()", {}, "void",
       "__korvane.sketch.save()"},
      {"sketch.toJSON", "sketch", "Export the sketch as JSON", "sketch.toJSON()", {},
       "object - Serialized sketch data", "const data = __korvane.sketch.toJSON()"},
      {"sketch.fromJSON", "sketch", "Load a sketch from JSON", "sketch.fromJSON(data)",
       {"data: object - Sketch data from toJSON"}, "void", "__korvane.sketch.fromJSON(data)"},
      {"sketch.toDataURL", "sketch", "Export the sketch as a PNG image", "sketch.toDataURL()", {},
       "string - PNG data URL", "const png = __korvane.sketch.toDataURL()"},
      {"sketch.undo", "sketch", "Undo the last change to the sketch", "sketch.undo()", {}, "void",
       "__korvane.sketch.undo()"},
      {"sketch.redo", "sketch", "Redo the last undone change", "sketch.redo()", {}, "void",
       "__korvane.sketch.redo()"},
      {"sketch.clear", "sketch", "Remove every element from the sketch", "sketch.clear()", {}, "void",
       "__korvane.sketch.clear()"},

      // connection
      {"isConnected", "connection", "Check whether the page is connected to the proxy", "isConnected()", {},
       "boolean", "__korvane.isConnected()"},
      {"getStatus", "connection", "Get detailed WebSocket connection status", "getStatus()", {},
       "string - connecting, connected, closing, closed, not_initialized, unknown",
       "console.log(__korvane.getStatus())"},

      // The composites, listed last although their categories come earlier.
      {"inspect", "inspection", "Get a full diagnostic of one element in a single call", "inspect(selector)",
       {kSelector}, "{info, position, box, layout, stacking, container, visibility, viewport}",
       "__korvane.inspect('#submit-btn')"},
      {"diagnoseLayout", "layout", "Diagnose page-wide layout issues, optionally with one element's stacking",
       "diagnoseLayout(selector?)", {"selector: string - Element to report on as well (optional)"},
       "{overflows, stackingContexts, offscreen, element?}", "__korvane.diagnoseLayout('.sidebar')"},
  };
}

// This text brings its own code fence and has no line break after the closing one, so whatever is
// appended next must begin with a line break. The calls are written out by hand and not taken from
// the function table. Renaming a function there, for example inspect or auditAccessibility, means
// changing it here too.
constexpr std::string_view kCommonExamples =
    "```javascript\n"
    "// Take a screenshot\n"
    "await __korvane.screenshot('homepage')\n"
    "\n"
    "// Log a message\n"
    "__korvane.log('User clicked', 'info', {target: 'button'})\n"
    "\n"
    "// Get last click with mouse trail\n"
    "__korvane.interactions.getLastClickContext()\n"
    "\n"
    "// Highlight recent DOM changes\n"
    "__korvane.mutations.highlightRecent(5000)\n"
    "\n"
    "// Inspect an element\n"
    "__korvane.inspect('#submit-btn')\n"
    "\n"
    "// Run accessibility audit\n"
    "__korvane.auditAccessibility()\n"
    "```";

// Puts the code on lines of its own between JavaScript fences. The code is passed as an argument
// and not as the format string, so braces in an example such as `{ms: 1200}` come out unchanged.
// There is no line break after the closing fence; callers add as many as their layout needs.
std::string codeBlock(std::string_view code) { return fmt::format("```javascript\n{}\n```", code); }

}  // namespace

// Both tables are built during start-up, before the functions below are normally called. An
// initializer of a global object in another source file must not call them, because the order of
// such initializers across files is not fixed. Since the object is const, pointers and references
// to its entries stay valid while the program runs, which the overview's heading logic relies on.
const APIDocs KorvaneAPIDocs{categories(), functions()};

// Assembles the page from top to bottom: introduction, category list, one line for each function,
// common examples and a closing hint. It shows only signatures and descriptions; parameters,
// return values and examples are left to GetFunctionDescription. The text is rebuilt on each call
// and comes out the same each time, since the tables do not change.
std::string GetAPIOverview() {
  std::string out =
      "# __korvane API Reference\n\n"
      "The proxy injects a `window.__korvane` object with diagnostic functions.\n\n"
      "## Categories\n\n";
  // The names and descriptions are format arguments, so braces or percent signs in them need no
  // escaping.
  for (const auto& c : KorvaneAPIDocs.Categories) out += fmt::format("- **{}**: {}\n", c.Name, c.Description);
  // The leading line break leaves a blank line after the last category, which ends the Markdown
  // list before the next heading.
  out += "\n## Quick Reference\n\n";
  // Points at the category of the entry printed before, and is null until the first one has been
  // printed. It holds an address in the constant table, so no string is copied.
  const std::string* previous = nullptr;
  // Entries are taken in table order and are neither sorted nor grouped. The loop variable has to
  // remain a reference: with a copy, the pointer kept for the next round would refer to a string
  // that is already destroyed.
  for (const auto& f : KorvaneAPIDocs.Functions) {
    // A heading is written for the first entry and wherever the category differs from the one just
    // before. It does not check whether that category appeared earlier, so after the "connection"
    // functions the trailing inspect entry opens a second "inspection" heading, and diagnoseLayout
    // then opens a second "layout" one.
    if (previous == nullptr || *previous != f.Category) out += fmt::format("\n### {}\n", f.Category);
    previous = &f.Category;
    // The line shows the signature, which begins with the function's full name. For `log(message,
    // level?, data?)` the name to pass to describe is the part before the bracket, "log".
    out += fmt::format("- `{}` - {}\n", f.Signature, f.Description);
  }
  out += "\n## Common Examples\n\n";
  // Appended as it is, because the constant already contains its fences; passing it through
  // codeBlock would nest one fence inside another.
  out += kCommonExamples;
  // The first line break ends the closing fence's line and the second leaves a blank line. This is
  // a plain string and not a format string, so its single braces are printed as written. Turning
  // it into a fmt::format call would require doubling them.
  out += "\n\nUse `proxy {action: \"exec\", id: \"...\", describe: \"functionName\"}` for detailed function docs.\n";
  return out;
}

// Renders one function's page, or returns nullopt when no entry has that name. The caller can
// therefore tell an unknown name from a page and choose its own reply.
std::optional<std::string> GetFunctionDescription(std::string_view name) {
  for (const auto& f : KorvaneAPIDocs.Functions) {
    // The comparison is exact and case-sensitive, with no trimming and no partial matches.
    // "sketch.open" is found, while "Sketch.open", "open" and "sketch.open()" are not. The scan is
    // linear, which is enough for a table of this size.
    if (f.Name != name) continue;
    // The opening part ends with a blank line after the signature block, so either the parameter
    // list or the return value can follow directly. For isConnected it gives the title, the
    // description, the category "connection" and a fenced `isConnected()`.
    std::string out = fmt::format("# {}\n\n{}\n\n**Category:** {}\n\n**Signature:**\n{}\n\n", f.Name, f.Description,
                                  f.Category, codeBlock(f.Signature));
    // Functions without arguments get no parameter heading at all, so the page never shows an
    // empty list; isConnected goes straight from its signature to "Returns: boolean".
    if (!f.Parameters.empty()) {
      out += "**Parameters:**\n";
      // Each stored line already holds the name, type and meaning, so only the bullet is added.
      for (const auto& p : f.Parameters) out += fmt::format("- {}\n", p);
      // Without this blank line Markdown would read the "Returns" text as a continuation of the
      // last bullet.
      out += "\n";
    }
    // The return description is inline text, while the example is fenced like the signature. The
    // final line break is needed because codeBlock ends right at its closing fence.
    out += fmt::format("**Returns:** {}\n\n**Example:**\n{}\n", f.Returns, codeBlock(f.Example));
    return out;
  }
  return std::nullopt;
}

// Answers the requests that only read the documentation. An empty result means the input asked for
// none, and the caller should carry on with its normal work; a filled result is a complete answer,
// even when the function name was unknown. Only Help and Describe are looked at, so a request with
// no proxy id and no code can still be answered.
std::optional<ProxyOutput> apiReferenceAnswer(const ProxyInput& in) {
  ProxyOutput out;
  // Help is tested first and wins when both are given: help together with describe "log" returns
  // the whole overview and ignores the name.
  if (in.Help) {
    out.Success = true;
    out.Message = GetAPIOverview();
    return out;
  }
  // An empty name counts as not given, so it leads to no answer and not to a "not found" message.
  if (in.Describe.empty()) return std::nullopt;
  // The lookup runs once and its result serves both as the test and as the text to return.
  if (auto text = GetFunctionDescription(in.Describe)) {
    out.Success = true;
    // The page belongs to this local optional and is not used again, so its string is moved into
    // the answer and not copied.
    out.Message = std::move(*text);
    return out;
  }
  // Reached only for a name that is not in the table. The full list of names is returned so that
  // the caller can correct the request at once, for example from "getHistory" to
  // "interactions.getHistory" or "mutations.getHistory".
  std::vector<std::string> names;
  names.reserve(KorvaneAPIDocs.Functions.size());
  // The names are copied in table order, with their prefixes, in exactly the form that describe
  // accepts.
  for (const auto& f : KorvaneAPIDocs.Functions) names.push_back(f.Name);
  // Success is not set on this path, unlike the two above, and the explanation travels in Message.
  // Returning a filled answer here, and not nullopt, keeps a mistyped name from being treated as a
  // request without any documentation question.
  out.Message = fmt::format("Function {} not found.\n\nAvailable functions:\n{}", Quote(in.Describe),
                            FormatList(names));
  return out;
}

}  // namespace zelk::tools
