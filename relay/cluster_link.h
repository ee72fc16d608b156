#pragma once
// The relay-to-relay WebSocket of a hop: the instance a controller reached carries that
// controller's session, message for message, to the instance that holds its device, which
// does admission, pacing, stamping and file hand-off as for a local controller. The link
// opens with an HMAC credential that vouches for the controller's address (Cluster).
//
// Life cycle: open() connects at once; messages sent before the handshake wait in order. The
// handlers run on the strand given to open(); `closed` runs exactly once, with the peer's
// close code and reason, or code 0 when the link broke without a close. After close() no
// handler runs.
//
// Threads: everything on the controller's strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "relay/session.h"

namespace orvi::relay {

class ClusterLink {
 public:
  struct Handlers {
    std::function<void(std::string&& message, bool binary)> message;
    std::function<void(std::uint16_t code, std::string reason)> closed;
  };

  // `url`: ws://host:port of the other instance; `path` there; `credential` for the hop header.
  static std::shared_ptr<ClusterLink> open(Strand strand, const std::string& url,
                                           const std::string& path, std::string credential,
                                           Handlers handlers, std::size_t max_message_bytes);
  virtual ~ClusterLink() = default;

  virtual void send(std::string text) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

// "ws://host:port" into host and port ("80" when none); false when it is not such a URL.
bool split_ws_url(const std::string& url, std::string& host, std::string& port);

}  // namespace orvi::relay
