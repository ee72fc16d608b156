/*
 * Builds the JSON ICE server list: one STUN entry when STUN URLs are configured, then one TURN
 * entry whose credentials are either the configured static pair or, when a shared secret is set,
 * time-limited ones derived by HMAC and base64-encoded by the local helper.
 */
#include "relay/ice_servers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orvi::relay {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 takes 4 characters per 3 input bytes, rounded up: a 20-byte SHA-1 MAC needs 4 * 7 = 28.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Json ice_servers_for(const IceConfig& ice, const std::string& label,
                     std::chrono::system_clock::time_point now) {
  Json servers = Json::array();
  if (!ice.stun_urls.empty()) {
    Json entry;
    entry["urls"] = ice.stun_urls;
    servers.push_back(std::move(entry));
  }
  if (!ice.turn_urls.empty()) {
    Json entry;
    entry["urls"] = ice.turn_urls;
    if (!ice.turn_secret.empty()) {
      // Expiry is absolute epoch seconds of now plus the TTL, so credentials stop validating after
      // that moment.
      const auto expiry =
          std::chrono::duration_cast<std::chrono::seconds>((now + ice.turn_ttl).time_since_epoch())
              .count();
      const std::string user = std::to_string(expiry) + ":" + label;
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int mac_len = 0;
      HMAC(EVP_sha1(), ice.turn_secret.data(), static_cast<int>(ice.turn_secret.size()),
           reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &mac_len);
      entry["username"] = user;
      entry["credential"] = base64(mac, mac_len);
    } else {
      entry["username"] = ice.turn_username;
      entry["credential"] = ice.turn_credential;
    }
    servers.push_back(std::move(entry));
  }
  return servers;
}

}  // namespace orvi::relay
