/*
 * Provides hex encoding, random hex tokens, HMAC-SHA-256 helpers and constant-time comparisons.
 * Device codes are digested with HMAC under a process-wide 32-byte key that starts as random bytes
 * on first use. use_cluster_code_key overwrites that key with one derived from the cluster secret,
 * so instances sharing the secret produce equal digests. That call has to come before any digest
 * that must match across instances, because digests made earlier used the random key.
 */
#include "relay/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace orvi::relay {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, then low: byte 0xa5 becomes "a5".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // RAND_bytes signals success with 1; any other result throws rather than returning a weak token.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return to_hex(buf.data(), buf.size());
}

namespace {

std::array<unsigned char, 32>& code_key() {
  // A function-local static is initialized once, even under concurrent first calls, so every
  // caller shares one key.
  static std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      throw std::runtime_error("random generator failed");
    }
    return k;
  }();
  return key;
}

void hmac(std::string_view key, std::string_view data, unsigned char* out) {
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size) ||
      size != 32) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
}

}  // namespace

void use_cluster_code_key(std::string_view cluster_secret) {
  hmac(cluster_secret, "orvi-relay device codes", code_key().data());
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[32];
  hmac(key, data, out);
  return to_hex(out, sizeof out);
}

bool texts_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Texts of different lengths return
  // false without comparing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

CodeDigest code_digest(std::string_view code) {
  const auto& key = code_key();
  CodeDigest out{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(code.data()), code.size(), out.data(), &size) ||
      size != out.size()) {
    throw std::runtime_error("HMAC-SHA-256 failed");
  }
  return out;
}

bool digests_equal(const CodeDigest& a, const CodeDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvi::relay
