#pragma once
// One HTTP connection (plain or TLS): static files of the web controller, /healthz, /metrics,
// file uploads and one-time downloads, and the upgrade to a device or controller WebSocket.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio/ip/tcp.hpp>

#include "relay/config.h"
#include "relay/session.h"

namespace boost::asio::ssl {
class context;
}

namespace orvi::relay {

class FileStore;
struct Metrics;

struct ServerContext {
  const RelayConfig& config;
  SharedState& state;
  FileStore& files;
  Metrics& metrics;
};

// `tls` null: plain HTTP. The socket's executor must be `strand`.
void start_http_session(boost::asio::ip::tcp::socket socket, Strand strand, ServerContext& ctx,
                        boost::asio::ssl::context* tls);

}  // namespace orvi::relay
