#pragma once
// Random identifiers and secret comparison. Session IDs, upload and download tokens all come
// from the OpenSSL random generator; comparisons of secrets take the same time whatever the
// inputs.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::relay {

// `bytes` random bytes as lower-case hex. Throws when the generator fails.
std::string random_hex(std::size_t bytes);

// A verification code as the relay keeps it: HMAC-SHA-256 under a key made at start and never
// written anywhere, so the relay's memory holds neither a code nor a plain digest that a
// million hashed guesses would reverse.
using CodeDigest = std::array<unsigned char, 32>;
CodeDigest code_digest(std::string_view code);
// Constant-time comparison of two digests.
bool digests_equal(const CodeDigest& a, const CodeDigest& b);
// The instances of a cluster must agree on code digests: the key then comes from their shared
// secret instead of the random one. Called once at start, before any device registers.
void use_cluster_code_key(std::string_view cluster_secret);

// Lower-case hex HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Constant-time comparison of two texts (their lengths are not secret).
bool texts_equal(std::string_view a, std::string_view b);

// Lower-case hex of a SHA-256 digest.
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace orvi::relay
