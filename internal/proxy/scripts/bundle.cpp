#include "internal/proxy/scripts/bundle.h"

#include <cstdlib>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace zelk::scripts {
namespace {

void eraseFirst(std::string& s, std::string_view what) {
  if (size_t at = s.find(what); at != std::string::npos) s.erase(at, what.size());
}

// Letters, digits and the URL characters an origin needs ("[::1]" included).
// Quotes, angle brackets, white space, '&' and the like are excluded: the
// value is written into an HTML attribute as is.
bool isOriginChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/[]%").find(c) != std::string_view::npos;
}

bool isAcceptableHost(std::string_view v) {
  std::string_view rest;
  if (v.starts_with("https://")) rest = v.substr(8);
  else if (v.starts_with("http://")) rest = v.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/') return false;
  for (char c : v)
    if (!isOriginChar(c)) return false;
  return true;
}

}  // namespace

std::string html2canvasHost() {
  const char* raw = std::getenv(kHTML2CanvasHostEnv);
  if (raw == nullptr || *raw == '\0') return std::string(kDefaultHTML2CanvasHost);
  std::string_view v(raw);
  if (!isAcceptableHost(v)) {
    Logf("{} {} is not an http or https origin (scheme, host, optional port); loading html2canvas-pro from {}",
         kHTML2CanvasHostEnv, Quote(v), kDefaultHTML2CanvasHost);
    return std::string(kDefaultHTML2CanvasHost);
  }
  while (v.ends_with('/')) v.remove_suffix(1);
  return std::string(v);
}

std::string wrapModule(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with("(function()")) return std::string(t);
  size_t open = t.find('{');
  if (open == std::string_view::npos) return std::string(t);
  // Naive on purpose: braces in strings and comments count too.
  int depth = 0;
  size_t close = std::string_view::npos;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i] == '{') {
      ++depth;
    } else if (t[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) return std::string(t);
  std::string body(t.substr(open + 1, close - open - 1));
  eraseFirst(body, "'use strict';");
  eraseFirst(body, "\"use strict\";");
  return std::string(TrimSpace(body));
}

std::string buildCombinedScript(std::span<const Module> modules, std::string_view host) {
  std::vector<const Module*> ordered;
  std::vector<std::string_view> labels;
  for (const ModuleSlot& slot : kModuleOrder) {
    for (const Module& m : modules) {
      if (m.Name == slot.Name) {
        ordered.push_back(&m);
        labels.push_back(slot.Label);
        break;
      }
    }
  }

  std::string out;
  // Loaded without blocking the page's parsing: a slow or unreachable host
  // must not hold the page up (the modules wait for the library when they
  // need it, and cope without it). The id marks it as ours.
  out.append("<script id=\"")
      .append(kHTML2CanvasElementId)
      .append("\" src=\"")
      .append(host)
      .append(kHTML2CanvasPath)
      .append("\" integrity=\"")
      .append(kHTML2CanvasIntegrity)
      .append("\" crossorigin=\"anonymous\" async></script>\n");
  out.append("<script id=\"__korvane-bundle\">\n(function() {\n  'use strict';\n\n");
  for (size_t i = 0; i < ordered.size(); ++i) {
    out.append("  // ").append(labels[i]).append("\n");
    out.append(wrapModule(ordered[i]->Text));
    out.append(i + 1 < ordered.size() ? "\n\n" : "\n");
  }
  out.append("})();\n</script>\n");
  return out;
}

std::string buildCombinedScript() { return buildCombinedScript(embeddedModules(), html2canvasHost()); }

const std::string& GetCombinedScript() {
  static const std::string bundle = buildCombinedScript();
  return bundle;
}

}  // namespace zelk::scripts
