// Base64 in the standard alphabet with padding (RFC 4648, section 4): the
// encoding of the daemon protocol's data part and of images that pages send.
// Decoding is strict: every byte must be in the alphabet (line breaks
// included are refused) and the padding must complete the last group of
// four. Unused low bits in the last group are accepted, as most decoders do.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace zelk {

std::string Base64Encode(std::string_view data);

// The decoded bytes, or "illegal base64 data at input byte N" where N is the
// offset of the first byte that cannot be part of valid input.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zelk
