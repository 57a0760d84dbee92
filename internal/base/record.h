// Records with one field table each.
//
// A record lists its fields once, in order, in a `static constexpr auto
// kFields` tuple of Field descriptors; that table gives the JSON encoding
// (key order, omission of empty values), the decoding, and the JSON schema
// that MCP tools publish (JsonSchema). Example:
//
//   struct ToastConfig {
//     std::string Type, Title;
//     static constexpr auto kFields = std::make_tuple(
//         Field("type", &ToastConfig::Type),
//         Field("title", &ToastConfig::Title, kOmitEmpty));
//   };
//
// Decoding follows the usual JSON-to-record rules: unknown keys are ignored,
// missing keys keep their zero value, null leaves the field unchanged and a
// value of the wrong type (or an integer out of the field's range) is an
// error naming the record's key.
//
// Field types: bool, integers, floating point, std::string, nlohmann::json
// (any JSON value kept whole), JsonObject (a JSON object of any keys kept
// whole), nested records, std::vector and
// std::map<std::string, V> of those, system-clock times (RFC 3339 text with
// fractional seconds; the zero time counts as empty), std::chrono::nanoseconds
// (integer nanoseconds), and std::shared_ptr<T> / std::optional<T> (null when
// absent, and absent counts as empty; the schema is T's, nullable).
//
// In the schema a field marked kOmitEmpty is optional and every other field
// is required: an output always writes those, and an input record marks the
// keys a caller may leave out as kOmitEmpty.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timeutil.h"

namespace zelk {

inline constexpr bool kOmitEmpty = true;

// A JSON object of any keys, kept whole (a log entry's data, a page's
// events): written as it is, read from an object only, and published as
// {"type":"object"} where a nlohmann::json field publishes {} (any value).
struct JsonObject {
  nlohmann::ordered_json Value = nlohmann::ordered_json::object();

  JsonObject() = default;
  JsonObject(nlohmann::ordered_json value) : Value(std::move(value)) {}
  bool operator==(const JsonObject&) const = default;
};

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  bool omitEmpty = false;
  std::string_view description = {};
};

template <typename R, typename M>
constexpr Field<R, M> MakeField(std::string_view key, M R::*member, bool omitEmpty = false,
                                std::string_view description = {}) {
  return Field<R, M>{key, member, omitEmpty, description};
}
template <typename R, typename M>
Field(std::string_view, M R::*) -> Field<R, M>;
template <typename R, typename M>
Field(std::string_view, M R::*, bool) -> Field<R, M>;
template <typename R, typename M>
Field(std::string_view, M R::*, bool, std::string_view) -> Field<R, M>;

template <typename T>
concept RecordType = requires { T::kFields; };

namespace record_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <typename T>
struct IsTime : std::false_type {};
template <typename D>
struct IsTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <typename T>
using IsDuration = std::is_same<T, std::chrono::nanoseconds>;

// shared_ptr<T> and optional<T>: a value that may be absent.
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct Nullable : std::false_type {};
template <typename T>
struct Nullable<std::shared_ptr<T>> : std::true_type {
  using Inner = std::remove_const_t<T>;
};
template <typename T>
struct Nullable<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) return v.is_null();
  else if constexpr (std::is_same_v<T, JsonObject>) return v.Value.empty();
  else if constexpr (IsTime<T>::value) return v == T{};
  else if constexpr (IsDuration<T>::value) return v.count() == 0;
  else if constexpr (Nullable<T>::value) return !v;
  else return false;  // records are never omitted
}

}  // namespace record_detail

template <RecordType R>
nlohmann::ordered_json ToJson(const R& record);

namespace record_detail {

template <typename T>
nlohmann::ordered_json encode(const T& v) {
  if constexpr (RecordType<T>) return ToJson(v);
  else if constexpr (std::is_same_v<T, JsonObject>) return v.Value;
  else if constexpr (IsVector<T>::value) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& item : v) arr.push_back(encode(item));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    auto obj = nlohmann::ordered_json::object();
    for (const auto& [key, item] : v) obj[key] = encode(item);
    return obj;
  } else if constexpr (IsTime<T>::value) {
    return FormatRFC3339Nano(std::chrono::time_point_cast<Nanos>(v));
  } else if constexpr (IsDuration<T>::value) {
    return static_cast<int64_t>(v.count());
  } else if constexpr (Nullable<T>::value) {
    if (!v) return nullptr;
    return encode(*v);
  } else return nlohmann::ordered_json(v);
}

template <typename J>
std::string_view typeName(const J& j) {
  switch (j.type()) {
    case J::value_t::string: return "string";
    case J::value_t::boolean: return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float: return "number";
    case J::value_t::array: return "array";
    case J::value_t::object: return "object";
    default: return "null";
  }
}

template <typename T>
std::string_view wantName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> || IsDuration<T>::value) return "integer";
  else if constexpr (std::is_floating_point_v<T>) return "number";
  else if constexpr (std::is_same_v<T, std::string> || IsTime<T>::value) return "string";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (Nullable<T>::value) return wantName<typename Nullable<T>::Inner>();
  else return "object";
}

// The JSON number as an integer of type T, when it is one and fits.
template <typename T, typename J>
std::optional<T> integerOf(const J& j) {
  if (j.is_number_unsigned()) {
    auto u = j.template get<uint64_t>();
    if (std::in_range<T>(u)) return static_cast<T>(u);
  } else if (j.is_number_integer()) {
    auto i = j.template get<int64_t>();
    if (std::in_range<T>(i)) return static_cast<T>(i);
  } else if (j.is_number_float()) {
    // Range first: converting an out-of-range double is undefined.
    double d = j.template get<double>();
    double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
    double low = std::is_signed_v<T> ? -limit : 0.0;
    if (d >= low && d < limit && d == std::trunc(d)) return static_cast<T>(d);
  }
  return std::nullopt;
}

template <RecordType R, typename J>
Result<> decodeRecord(const J& j, R& out, std::string_view path);

template <typename T, typename J>
Result<> decode(const J& j, T& out, std::string_view path) {
  auto mismatch = [&] {
    return Fail("json: cannot unmarshal {} into field {} of type {}", typeName(j), path, wantName<T>());
  };
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    if (!j.is_object()) return mismatch();
    out.Value = j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return mismatch();
    out = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    auto value = integerOf<T>(j);
    if (!value) return mismatch();
    out = *value;
  } else if constexpr (IsDuration<T>::value) {
    auto value = integerOf<typename T::rep>(j);
    if (!value) return mismatch();
    out = T(*value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return mismatch();
    out = j.template get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return mismatch();
    out = j.template get<std::string>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return mismatch();
    T items;
    items.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type item{};
      if (auto r = decode(element, item, path); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return mismatch();
    T items;
    for (const auto& [key, element] : j.items()) {
      typename T::mapped_type item{};
      if (auto r = decode(element, item, path); !r) return r;
      items.emplace(key, std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsTime<T>::value) {
    if (!j.is_string()) return mismatch();
    const auto& text = j.template get_ref<const typename J::string_t&>();
    // The zero time is written as Go writes its zero time; read it back as
    // zero (the year 1 does not fit in our nanosecond clock).
    if (text == FormatRFC3339Nano(kZeroTime)) {
      out = T{};
      return {};
    }
    auto t = ParseRFC3339(text);
    if (!t) return Fail(t.error());
    out = std::chrono::time_point_cast<typename T::duration>(*t);
  } else if constexpr (Nullable<T>::value) {
    typename Nullable<T>::Inner item{};
    if (auto r = decode(j, item, path); !r) return r;
    if constexpr (IsSharedPtr<T>::value) out = std::make_shared<typename Nullable<T>::Inner>(std::move(item));
    else out = std::move(item);
  } else {
    static_assert(RecordType<T>, "unsupported field type");
    if (!j.is_object()) return mismatch();
    return decodeRecord(j, out, path);
  }
  return {};
}

template <RecordType R, typename J>
Result<> decodeRecord(const J& j, R& out, std::string_view path) {
  if (!j.is_object()) return Fail("json: cannot unmarshal {} into record", typeName(j));
  Result<> result;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!result) return;
              auto it = j.find(field.key);
              if (it == j.end()) return;
              std::string where = path.empty() ? std::string(field.key) : fmt::format("{}.{}", path, field.key);
              result = decode(*it, out.*(field.member), where);
            }(),
            ...);
      },
      R::kFields);
  return result;
}

}  // namespace record_detail

// The record as JSON: keys in field order, empty omitted fields left out.
template <RecordType R>
nlohmann::ordered_json ToJson(const R& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = record.*(field.member);
              if (field.omitEmpty && record_detail::isEmpty(value)) return;
              j[std::string(field.key)] = record_detail::encode(value);
            }(),
            ...);
      },
      R::kFields);
  return j;
}

// Compact JSON text of the record.
template <RecordType R>
std::string EncodeJSON(const R& record) {
  return DumpJSON(ToJson(record));
}

template <RecordType R, typename J>
Result<R> FromJson(const J& j) {
  R out{};
  if (auto r = record_detail::decodeRecord(j, out, ""); !r) return Fail(r.error());
  return out;
}

// Parses JSON text into the record; the error says what was wrong.
template <RecordType R>
Result<R> DecodeJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  return FromJson<R>(j);
}

template <RecordType R>
nlohmann::ordered_json JsonSchema();

namespace record_detail {

template <typename T>
nlohmann::ordered_json schemaOf() {
  using J = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return J::object();  // any JSON value
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    return J{{"type", "object"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return J{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T> || IsDuration<T>::value) {
    return J{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return J{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string> || IsTime<T>::value) {
    return J{{"type", "string"}};
  } else if constexpr (Nullable<T>::value) {
    J schema = schemaOf<typename Nullable<T>::Inner>();
    if (auto it = schema.find("type"); it != schema.end() && it->is_string()) *it = J::array({*it, "null"});
    return schema;
  } else if constexpr (IsVector<T>::value) {
    return J{{"type", "array"}, {"items", schemaOf<typename T::value_type>()}};
  } else if constexpr (IsMap<T>::value) {
    return J{{"type", "object"}, {"additionalProperties", schemaOf<typename T::mapped_type>()}};
  } else {
    static_assert(RecordType<T>, "field type has no JSON schema");
    return JsonSchema<T>();
  }
}

}  // namespace record_detail

// The JSON schema of the record: an object with the fields as properties in
// field order (with their descriptions), the fields not marked kOmitEmpty as
// required, and no other properties allowed. Nested records nest likewise.
template <RecordType R>
nlohmann::ordered_json JsonSchema() {
  using J = nlohmann::ordered_json;
  J properties = J::object();
  J required = J::array();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(field)>::Member;
              J property = record_detail::schemaOf<M>();
              if (!field.description.empty()) property["description"] = field.description;
              properties[std::string(field.key)] = std::move(property);
              if (!field.omitEmpty) required.push_back(field.key);
            }(),
            ...);
      },
      R::kFields);
  J schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace zelk
