#include "relay/listener.h"

#include <boost/asio/strand.hpp>

namespace orvi::relay {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(net::io_context& ioc, const tcp::endpoint& endpoint, ServerContext& ctx,
                   net::ssl::context* tls)
    : ioc_(ioc), acceptor_(ioc), retry_timer_(ioc), ctx_(ctx), tls_(tls) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
}

void Listener::run() {
  do_accept();
}

void Listener::stop() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_timer_.cancel();
}

void Listener::do_accept() {
  auto strand = net::make_strand(ioc_);
  acceptor_.async_accept(strand, [self = shared_from_this(), strand](boost::system::error_code ec,
                                                                     tcp::socket socket) mutable {
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: back off briefly instead of spinning.
      self->log_.warn("accept-failed", {{"error", ec.message()}});
      self->retry_timer_.expires_after(std::chrono::milliseconds(100));
      self->retry_timer_.async_wait([self](boost::system::error_code wait_ec) {
        if (!wait_ec) self->do_accept();
      });
      return;
    }
    // Frames and replies are written whole; waiting to coalesce them only adds latency
    // (Nagle against delayed ACKs costs ~40 ms a frame).
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    start_http_session(std::move(socket), std::move(strand), self->ctx_, self->tls_);
    self->do_accept();
  });
}

}  // namespace orvi::relay
