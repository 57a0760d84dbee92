// JSON text as this program writes it: on the wire, in replies and in files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

// Compact JSON text of j (json or ordered_json). Text values may hold bytes
// that are not UTF-8 (binary bodies, process output): they become U+FFFD
// rather than failing the encoding.
template <typename J>
std::string DumpJSON(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace zelk
