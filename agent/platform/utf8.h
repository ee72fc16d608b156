#pragma once
// UTF-8 to code points and back, for the places that handle text one character at a time;
// UTF-16 (the Windows API's text) to UTF-8 and back; paths to UTF-8 and back.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvi {

// Malformed bytes each become U+FFFD, so every byte of the input is accounted for.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// A lone surrogate becomes U+FFFD, as does malformed UTF-8 on the way back.
std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// UTF-8 text of a path and back, the same on every system (std::filesystem::path::string()
// uses the ANSI code page on Windows, and fs::path(std::string) reads text in it).
std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view text);

}  // namespace orvi
