#include "relay/connection_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace orvi::relay {

namespace net = boost::asio;
namespace beast = boost::beast;

bool expected_end(const boost::system::error_code& ec) {
  return ec == net::error::operation_aborted ||      // the relay cancelled it
         ec == net::error::eof ||                    // the peer closed the socket
         ec == net::error::connection_reset ||       // ... or reset it
         ec == net::error::broken_pipe ||            // ... while we were writing
         ec == net::ssl::error::stream_truncated ||  // ... without a TLS close
         ec == beast::error::timeout ||              // the peer stayed quiet too long
         ec == beast::http::error::end_of_stream ||  // between two HTTP requests
         ec == beast::websocket::error::closed;      // after the WebSocket close handshake
}

}  // namespace orvi::relay
