#pragma once
// A TCP relay on loopback that gives one connection a slow uplink: bytes from the client go
// on to the upstream at a fixed rate, one packet's worth at a time; the other direction is
// passed through at once. Its listening socket has a small receive buffer, so the client
// cannot park more than a few kilobytes in this side's kernel: what the client's writes see
// is the link, as with a slow router port.

#include <atomic>
#include <memory>
#include <thread>

namespace orvi::bench {

class ThrottledProxy {
 public:
  ThrottledProxy(unsigned short upstream_port, double uplink_bits_per_s);
  ~ThrottledProxy();
  ThrottledProxy(const ThrottledProxy&) = delete;
  ThrottledProxy& operator=(const ThrottledProxy&) = delete;

  unsigned short port() const { return port_; }
  long long bytes_up() const { return bytes_up_; }

 private:
  void serve();

  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
  const unsigned short upstream_port_;
  const double uplink_bits_per_s_;
  unsigned short port_ = 0;
  std::atomic<long long> bytes_up_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvi::bench
