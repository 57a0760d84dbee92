// Validation of JSON values against the object schemas that JsonSchema<R>()
// (internal/base/record.h) derives from records. Only the keywords those
// schemas use are understood: "type" (one name or a list), "properties",
// "required", "additionalProperties" (false or a schema) and "items";
// annotations such as "description" are ignored. The error names the
// offending field by its path, as: field "tags[1]": expected string, got
// integer, so a client can tell which argument to fix.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace zelk::mcp {

Result<> ValidateJson(const nlohmann::ordered_json& schema, const nlohmann::json& value);
Result<> ValidateJson(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value);

}  // namespace zelk::mcp
