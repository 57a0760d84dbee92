/*
 * Checks a JSON value against a schema by walking the two together, and stops at the first
 * violation. The public overloads start the recursive walk with an empty path, and each step into
 * a member or element extends it, so an error can say where it arose. At each level the type is
 * settled before the contents are looked at. No state is kept between calls.
 */
#include "internal/mcp/schema.h"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"

namespace zelk::mcp {
namespace {

using Schema = nlohmann::ordered_json;

template <typename J>
std::string_view typeOf(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "integer";
    case J::value_t::number_float: return "number";
    case J::value_t::string: return "string";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "binary";
  }
}

// Wider than a comparison with typeOf: "number" also admits integers, and "integer" admits a float
// without a fraction.
template <typename J>
bool hasType(const J& v, std::string_view name) {
  if (name == "integer") {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    // JSON does not tell 3 from 3.0; both are integers to a schema.
    if (!v.is_number_float()) return false;
    double d = v.template get<double>();
    // Infinity equals its own floor, so it has to be excluded separately. 3.0 passes; 1.5 floors
    // to 1 and fails.
    return std::isfinite(d) && std::floor(d) == d;
  }
  if (name == "number") return v.is_number();
  return typeOf(v) == name;
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::unexpected<Error> mismatch(const std::string& path, const std::vector<std::string>& want, std::string_view got) {
  std::string expected = JoinStrings(want, " or ");
  if (path.empty()) return Fail("expected {}, got {}", expected, got);
  return Fail("field {}: expected {}, got {}", Quote(path), expected, got);
}

template <typename J>
Result<> validate(const Schema& schema, const J& v, const std::string& path) {
  if (!schema.is_object()) return {};  // true, or a schema we do not constrain with
  if (auto t = schema.find("type"); t != schema.end()) {
    std::vector<std::string> want;
    if (t->is_string()) want.push_back(t->template get<std::string>());
    else if (t->is_array())
      for (const auto& name : *t)
        if (name.is_string()) want.push_back(name.template get<std::string>());
    // A schema without a usable type name accepts a value of any type; its other keywords still
    // apply below.
    bool ok = want.empty();
    for (const auto& name : want) ok = ok || hasType(v, name);
    if (!ok) return mismatch(path, want, typeOf(v));
  }

  if (v.is_object()) {
    auto props = schema.find("properties");
    bool haveProps = props != schema.end() && props->is_object();
    auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Declared members wait for the loop below, so an undeclared one is reported first: with
      // "port" declared as an integer and other keys forbidden, {"port":"80","foo":1} fails on
      // "foo".
      if (haveProps && props->contains(it.key())) continue;
      if (extra == schema.end()) continue;
      // A boolean must be handled here, since validate accepts everything when the schema is not
      // an object.
      if (extra->is_boolean()) {
        if (!extra->template get<bool>()) return Fail("unknown field {}", Quote(child(path, it.key())));
        continue;
      }
      if (auto r = validate(*extra, it.value(), child(path, it.key())); !r) return r;
    }
    if (haveProps) {
      // Walks the schema rather than the value, so the first error follows the declared order of
      // the fields. Absent members are skipped; only "required" can demand them.
      for (auto p = props->begin(); p != props->end(); ++p) {
        auto it = v.find(p.key());
        if (it == v.end()) continue;
        if (auto r = validate(p.value(), *it, child(path, p.key())); !r) return r;
      }
    }
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (!key.is_string()) continue;
        auto name = key.template get<std::string>();
        if (!v.contains(name)) return Fail("missing required field {}", Quote(child(path, name)));
      }
    }
  } else if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i) {
        // The index joins the path without a dot: element 1 of "codes" becomes "codes[1]", and a
        // member "total" inside it would be "codes[1].total".
        if (auto r = validate(*items, v[i], fmt::format("{}[{}]", path, i)); !r) return r;
      }
    }
  }
  return {};
}

}  // namespace

Result<> ValidateJson(const nlohmann::ordered_json& schema, const nlohmann::json& value) {
  return validate(schema, value, "");
}

Result<> ValidateJson(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value) {
  return validate(schema, value, "");
}

}  // namespace zelk::mcp
