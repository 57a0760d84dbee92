// The reference of the page API object (window.__korvane) as the AI assistant
// reads it: a built-in table of categories and functions, rendered as
// Markdown into an overview and into one function's full entry. The proxy
// tool's exec action answers with these texts (its help and describe
// arguments) in both server modes, before any page is involved. The table is
// data written for the assistant; nothing is derived from the page scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/catalogue.h"

namespace zelk::tools {

struct APICategory {
  std::string Name;
  std::string Description;
};

struct APIFunction {
  std::string Name;      // a member of the API object, dotted for sub-objects
  std::string Category;  // the name of an APICategory
  std::string Description;
  std::string Signature;
  std::vector<std::string> Parameters;  // "name: type - explanation"
  std::string Returns;
  std::string Example;  // JavaScript using the global __korvane
};

struct APIDocs {
  std::vector<APICategory> Categories;
  std::vector<APIFunction> Functions;
};

extern const APIDocs KorvaneAPIDocs;

// Every category, then every function's signature under its category's
// heading, in table order, then common examples.
std::string GetAPIOverview();

// The full entry of the function of exactly that name (case-sensitive,
// dotted names included), or nothing.
std::optional<std::string> GetFunctionDescription(std::string_view name);

// The answer of the proxy tool's exec action to `help` (the overview) or
// `describe` (a function's entry, or a not-found text listing every name),
// which comes before its id and code are looked at; nothing when neither is
// asked for. Neither answer is an error result.
std::optional<ProxyOutput> apiReferenceAnswer(const ProxyInput& in);

}  // namespace zelk::tools
