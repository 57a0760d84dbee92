// The instrumentation bundle: the HTML fragment the proxy puts into every page
// it serves. It loads the screenshot library html2canvas-pro from a
// configurable host, pinned to one release by its integrity hash, and runs the
// page modules (JavaScript files built into the executable) in dependency
// order inside one strict-mode function, each module keeping its own scope
// because several of them declare the same top-level names.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace zelk::scripts {

// One page module as built into the executable: its file name without ".js"
// and its text.
struct Module {
  std::string_view Name;
  std::string_view Text;
};

// A module's place in the bundle: its file name and the comment label written
// above it.
struct ModuleSlot {
  std::string_view Name;
  std::string_view Label;
};

// Dependency order: core first (every reporting module sends through it),
// utils before everything that resolves elements, inspection and visual
// before layout, and the API module last because it collects the others.
inline constexpr std::array<ModuleSlot, 18> kModuleOrder{{
    {"core", "Core module"},
    {"utils", "Utils module"},
    {"overlay", "Overlay module"},
    {"inspection", "Inspection module"},
    {"tree", "Tree module"},
    {"visual", "Visual module"},
    {"layout", "Layout module"},
    {"interactive", "Interactive module"},
    {"capture", "Capture module"},
    {"accessibility", "Accessibility module"},
    {"audit", "Audit module"},
    {"interaction", "Interaction tracking module"},
    {"mutation", "Mutation tracking module"},
    {"toast", "Toast notification module"},
    {"voice", "Voice transcription module"},
    {"sketch", "Sketch mode module"},
    {"indicator", "Floating indicator module"},
    {"api", "API assembly module"},
}};

// Where pages load html2canvas-pro from: the host is a setting (scheme, host
// and optional port), the path and the integrity hash pin release 1.5.8.
inline constexpr const char* kHTML2CanvasHostEnv = "ZELK_HTML2CANVAS_HOST";
inline constexpr std::string_view kDefaultHTML2CanvasHost{"https://cdn.jsdelivr.net"};
// The id of the library's script element, by which the page modules find it.
inline constexpr std::string_view kHTML2CanvasElementId{"__korvane-html2canvas"};
inline constexpr std::string_view kHTML2CanvasPath{"/npm/html2canvas-pro@1.5.8/dist/html2canvas-pro.min.js"};
inline constexpr std::string_view kHTML2CanvasIntegrity{
    "sha384-QbVSYhU9faw2C7l92rI0Dmke8Yod6KaOixC1kkbO/dGnMDKtbWhwcxSSOkmHXWom"};

// The bundle, built on first use (thread-safe) and shared for the life of the
// process.
const std::string& GetCombinedScript();

// Builds the bundle from the embedded modules and the host setting.
std::string buildCombinedScript();
// Builds the bundle from the given modules, written in kModuleOrder whatever
// their order here; modules whose name is not in the table are left out.
std::string buildCombinedScript(std::span<const Module> modules, std::string_view html2canvasHost);

// Prepares one module text for insertion: trimmed; a text that is a bare
// "(function() { ... })" is reduced to its body without its 'use strict'
// directives (the outer function is strict already).
std::string wrapModule(std::string_view text);

// The html2canvas-pro host from ZELK_HTML2CANVAS_HOST without trailing
// slashes, else the default. A value that is not an http(s) origin of plain
// URL characters is refused with one log line, so it can never break out of
// the src attribute.
std::string html2canvasHost();

// The module files present in js/ when the library was built (generated).
std::span<const Module> embeddedModules();

}  // namespace zelk::scripts
