#include "bench/uplink/throttled_proxy.h"

#include <sys/socket.h>

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <boost/asio.hpp>
#include <chrono>
#include <vector>

namespace orvi::bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
// One Ethernet packet's payload: the unit in which the link delivers.
constexpr std::size_t kPacketBytes = 1448;
constexpr int kListenReceiveBuffer = 8 * 1024;
}  // namespace

// Hidden behind a pointer so the header needs no asio include; serve and the destructor both reach
// these sockets.
struct ThrottledProxy::Sockets {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  tcp::socket client{ioc};
  tcp::socket upstream{ioc};
  std::atomic<bool> connected{false};
};

ThrottledProxy::ThrottledProxy(unsigned short upstream_port, double uplink_bits_per_s)
    : sockets_(std::make_unique<Sockets>()),
      upstream_port_(upstream_port),
      uplink_bits_per_s_(uplink_bits_per_s) {
  // Port 0 lets the kernel pick a free port, read back just below.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  auto& acceptor = sockets_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::receive_buffer_size(kListenReceiveBuffer));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  // Started last, so serve sees a bound, listening acceptor and a set port_.
  thread_ = std::thread([this] { serve(); });
}

ThrottledProxy::~ThrottledProxy() {
  stopping_ = true;
  // Shutting the sockets down wakes the blocking calls of both pumps.
  ::shutdown(sockets_->acceptor.native_handle(), SHUT_RDWR);
  // The client and upstream sockets are only open once serve has set connected. Serve checks
  // stopping_ again after setting it, so a destructor running in between still wakes the pumps.
  if (sockets_->connected) {
    ::shutdown(sockets_->client.native_handle(), SHUT_RDWR);
    ::shutdown(sockets_->upstream.native_handle(), SHUT_RDWR);
  }
  thread_.join();
}

void ThrottledProxy::serve() {
  boost::system::error_code ec;
  sockets_->acceptor.accept(sockets_->client, ec);
  // An accept woken by the destructor's shutdown ends here without dialling upstream.
  if (ec || stopping_) return;
  sockets_->upstream.connect({net::ip::make_address("127.0.0.1"), upstream_port_}, ec);
  if (ec) return;
  sockets_->upstream.set_option(tcp::no_delay(true));
  sockets_->client.set_option(tcp::no_delay(true));
  sockets_->connected = true;
  if (stopping_) {
    ::shutdown(sockets_->client.native_handle(), SHUT_RDWR);
    ::shutdown(sockets_->upstream.native_handle(), SHUT_RDWR);
  }

  // Passes the downstream direction through unthrottled. When upstream closes or a write fails, it
  // shuts the client's write side so the client sees end of stream.
  std::thread down([this] {
    std::vector<char> buffer(64 * 1024);
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = sockets_->upstream.read_some(net::buffer(buffer), ec);
      if (ec) break;
      net::write(sockets_->client, net::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    ::shutdown(sockets_->client.native_handle(), SHUT_WR);
  });

  // Up: a packet, then the time that packet takes on the link.
  const auto per_byte = std::chrono::duration<double>(8.0 / uplink_bits_per_s_);
  std::vector<char> packet(kPacketBytes);
  auto next = Clock::now();
  while (true) {
    // Waits until the link would have finished sending the previous packet.
    std::this_thread::sleep_until(next);
    // Reads at most one packet; fewer bytes if less is pending.
    const std::size_t n = sockets_->client.read_some(net::buffer(packet), ec);
    if (ec) break;
    net::write(sockets_->upstream, net::buffer(packet.data(), n), ec);
    if (ec) break;
    bytes_up_ += static_cast<long long>(n);
    // Each packet pushes the deadline on by its time on the link. For example, 1448 bytes at 1
    // Mbit/s take 11.584 ms. The max with now minus 50 ms caps the credit saved while idle, so a
    // burst after a pause is at most 50 ms of link time.
    next = std::max(next, Clock::now() - std::chrono::milliseconds(50)) +
           std::chrono::duration_cast<Clock::duration>(per_byte * static_cast<double>(n));
  }
  ::shutdown(sockets_->upstream.native_handle(), SHUT_WR);
  // Waits for the downstream pump, which ends once the upstream sees the write shutdown and
  // closes, or the destructor shuts the sockets down.
  down.join();
}

}  // namespace orvi::bench
