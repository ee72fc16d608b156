#pragma once
// The ICE server list handed to controllers at admission and to devices in "rtc-request".

#include <chrono>
#include <string>

#include "relay/config.h"
#include "relay/protocol.h"

namespace orvi::relay {

// [{"urls":[...]}, {"urls":[...],"username":...,"credential":...}]. With a TURN secret the
// credential is the TURN REST form: user "<expiry>:<label>", password base64(HMAC-SHA1).
Json ice_servers_for(const IceConfig& ice, const std::string& label,
                     std::chrono::system_clock::time_point now);

}  // namespace orvi::relay
