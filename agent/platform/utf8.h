#pragma once
// UTF-8 to code points and back, for the places that handle text one character at a time.

#include <string>
#include <string_view>

namespace orvi {

// Malformed bytes each become U+FFFD, so every byte of the input is accounted for.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

}  // namespace orvi
