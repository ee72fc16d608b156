#pragma once
// The relay as one object: configuration, state, the listener and the io thread.
//
// Threads:
// | thread      | runs                                                           |
// |-------------|----------------------------------------------------------------|
// | relay::io   | every socket, timer and session handler (one strand each)      |
// | caller      | construction, start, stop; reads of metrics                    |
//
// Stopping lets go of every session on the io thread, then ends the thread.

#include <utility>  // Boost 1.74 asio headers use std::exchange without it

#include <memory>
#include <string>
#include <thread>

#include "relay/admission_guard.h"
#include "relay/config.h"
#include "relay/file_store.h"
#include "relay/metrics.h"

namespace orvi::relay {

class RelayServer {
 public:
  // Validates the configuration, loads TLS material and binds; throws on any failure.
  // `clock` is the time of admission throttling and ID holds (tests step it); steady by default.
  explicit RelayServer(RelayConfig config, AdmissionGuard::TimeSource clock = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  void start();
  void stop();

  std::uint16_t port() const;
  // http(s)://host:port of the listener itself (not the public URL).
  std::string local_url() const;
  // Where downloads of pushed files start.
  std::string public_url() const;
  const Metrics& metrics() const { return metrics_; }
  // The lock-out book, for soak runs that watch its size.
  const AdmissionGuard& admission_guard() const { return guard_; }
  const RelayConfig& config() const { return config_; }
  std::size_t files_waiting() const;

 private:
  struct Impl;
  RelayConfig config_;
  Metrics metrics_;
  AdmissionGuard guard_;
  std::unique_ptr<FileStore> files_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvi::relay
