#pragma once
// The WebSocket transport of an upgraded HTTP connection, plain or TLS: reading messages,
// the bounded send queue, pings and the close handshake. It knows nothing of the protocol: the
// peer logic (a Session: device or controller) rides on it; see session.h for the life cycle.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "relay/session.h"

namespace orvi::relay {

struct WebSocketLimits {
  std::size_t max_message_bytes = 64 * 1024;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // With a value the relay pings a quiet peer and drops it when no answer comes in time;
  // without one the session logic watches the peer itself.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

using HttpRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

void run_websocket_transport(boost::beast::tcp_stream stream, HttpRequest request,
                             std::shared_ptr<Session> session, const WebSocketLimits& limits);
void run_websocket_transport(TlsStream stream, HttpRequest request,
                             std::shared_ptr<Session> session, const WebSocketLimits& limits);

}  // namespace orvi::relay
