#pragma once
// Random identifiers and secret comparison. Session IDs, upload and download tokens all come
// from the OpenSSL random generator; comparisons of secrets take the same time whatever the
// inputs.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::relay {

// `bytes` random bytes as lower-case hex. Throws when the generator fails.
std::string random_hex(std::size_t bytes);

// Equality that does not leak, through its timing, where or whether the texts differ,
// including their lengths.
bool secrets_equal(std::string_view a, std::string_view b);

// Lower-case hex of a SHA-256 digest.
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace orvi::relay
