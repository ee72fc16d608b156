#pragma once
// Accepts TCP connections and gives each its own strand and HTTP session.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "relay/http_session.h"
#include "relay/log.h"

namespace orvi::relay {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at once; throws when the address cannot be had.
  Listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
           ServerContext& ctx, boost::asio::ssl::context* tls);

  void run();
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  void do_accept();

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  ServerContext& ctx_;
  boost::asio::ssl::context* tls_;
  std::uint16_t port_ = 0;
  Logger log_{"relay.listener"};
};

}  // namespace orvi::relay
