/*
 * Builds and runs the relay: the constructor validates the configuration, creates the file store,
 * the shared state and the TLS context, binds the listener and, when clustering is configured,
 * creates the cluster link. start then runs the listener and a periodic housekeeping timer on one
 * io thread. Impl owns everything that io handlers reach, and its member order decides what is
 * destroyed first. stop hands the teardown to the io thread and waits for it before stopping and
 * joining that thread, and the destructor calls stop, so the thread never outlives the Impl it
 * reads.
 */
#include "relay/server.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>

#include "relay/cluster.h"
#include "relay/listener.h"
#include "relay/log.h"
#include "relay/shared_state.h"

namespace orvi::relay {

namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

// A quarter of the transfer lifetime, kept between 20 ms and 1 s: a 60 s lifetime gives 15 s, cut
// to 1000 ms; a 40 ms lifetime gives 10 ms, raised to 20 ms.
milliseconds housekeeping_interval(const RelayConfig& c) {
  return std::clamp<milliseconds>(c.transfer_ttl / 4, milliseconds(20), milliseconds(1000));
}

}  // namespace

struct RelayServer::Impl {
  // The state starts with an empty public URL; the constructor sets it once the listener's port is
  // known.
  Impl(RelayServer& owner)
      : state(owner.config_, owner.metrics_, owner.guard_, *owner.files_, ""),
        ctx{owner.config_, state, *owner.files_, owner.metrics_},
        housekeeping(ioc) {}

  // Handlers still owned by the io_context refer to the TLS context, the state and ctx, so the
  // io_context is declared after them and goes first. The state holds no session by then:
  // stop() empties it on the io thread.
  std::optional<ssl::context> tls;
  // Used by the state and the sessions until the io thread ends.
  std::unique_ptr<Cluster> cluster;
  SharedState state;
  ServerContext ctx;
  net::io_context ioc{1};
  std::shared_ptr<Listener> listener;
  net::steady_timer housekeeping;
  std::thread io_thread;
  std::string local_url;
  std::string public_url;
  Logger log{"relay.server"};

  // Re-arms itself after each run; cancelling the timer hands the handler an error, which ends the
  // chain.
  void schedule_housekeeping(milliseconds every) {
    housekeeping.expires_after(every);
    housekeeping.async_wait([this, every](boost::system::error_code ec) {
      if (ec) return;
      state.housekeeping(std::chrono::steady_clock::now());
      schedule_housekeeping(every);
    });
  }
};

RelayServer::RelayServer(RelayConfig config, AdmissionGuard::TimeSource clock)
    : config_(std::move(config)), guard_(config_.lockout, std::move(clock)) {
  // Validation comes first, and files_ is built before impl_ because Impl's constructor
  // dereferences it.
  if (auto error = validate(config_)) throw std::invalid_argument(*error);
  files_ = std::make_unique<FileStore>(config_.upload_dir, config_.max_stored_bytes,
                                       config_.transfer_ttl);
  impl_ = std::make_unique<Impl>(*this);

  if (config_.uses_tls()) {
    auto& tls = impl_->tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    boost::system::error_code ec;
    tls.use_certificate_chain_file(config_.tls_cert_file.string(), ec);
    if (ec)
      throw std::runtime_error("cannot load the TLS certificate " + config_.tls_cert_file.string() +
                               ": " + ec.message());
    tls.use_private_key_file(config_.tls_key_file.string(), ssl::context::pem, ec);
    if (ec)
      throw std::runtime_error("cannot load the TLS key " + config_.tls_key_file.string() + ": " +
                               ec.message());
  }

  boost::system::error_code ec;
  std::string host = config_.listen_address;
  // An empty address listens on every IPv4 interface; "localhost" is mapped to the loopback
  // address because make_address accepts only numeric forms.
  if (host == "localhost") host = "127.0.0.1";
  auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) throw std::invalid_argument("not an IP address to listen on: " + config_.listen_address);
  try {
    impl_->listener =
        std::make_shared<Listener>(impl_->ioc, net::ip::tcp::endpoint(address, config_.port),
                                   impl_->ctx, impl_->tls ? &*impl_->tls : nullptr);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on " + config_.listen_address + ":" +
                             std::to_string(config_.port) + ": " + e.code().message());
  }
  const std::string bracketed =
      address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  impl_->local_url = std::string(config_.uses_tls() ? "https" : "http") + "://" + bracketed + ":" +
                     std::to_string(impl_->listener->port());
  impl_->public_url = public_base_url(config_, impl_->listener->port());
  impl_->state.set_public_base_url(impl_->public_url);

  if (config_.cluster.enabled()) {
    impl_->cluster = std::make_unique<Cluster>(config_, metrics_);
    impl_->state.set_cluster(impl_->cluster.get());
    metrics_.clustered = true;
  }
}

RelayServer::~RelayServer() {
  stop();
}

void RelayServer::start() {
  if (impl_->io_thread.joinable()) return;
  set_log_level(config_.log_level);
  if (impl_->cluster) {
    std::string url = config_.cluster.internal_url;
    if (url.empty()) url = "ws://" + impl_->local_url.substr(impl_->local_url.find("://") + 3);
    SharedState& state = impl_->state;
    impl_->cluster->start(url, {[&state](std::string id, std::string connection) {
                                  state.device_replaced_elsewhere(id, connection);
                                },
                                [&state] { state.cluster_recovered(); }});
  }
  impl_->listener->run();
  // The timer is armed before the thread starts, so ioc.run() has pending work when it begins.
  impl_->schedule_housekeeping(housekeeping_interval(config_));
  // The thread keeps a raw Impl pointer; stop() joins it, and the destructor calls stop() before
  // impl_ is destroyed.
  impl_->io_thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "relay::io");
    impl->ioc.run();
  });
  impl_->log.info("listening", {{"url", impl_->local_url},
                                {"tls", config_.uses_tls() ? "yes" : "no"},
                                {"public", impl_->public_url}});
}

void RelayServer::stop() {
  // Also returns when never started or already stopped. Must not be called on the io thread: it
  // waits for a handler that only that thread runs.
  if (!impl_ || !impl_->io_thread.joinable()) return;
  if (impl_->cluster) impl_->cluster->stop();
  std::promise<void> done;
  // The teardown runs on the io thread, where every session handler runs, so the state is emptied
  // without racing them.
  net::post(impl_->ioc, [this, &done] {
    impl_->listener->stop();
    impl_->housekeeping.cancel();
    impl_->state.clear();
    done.set_value();
  });
  done.get_future().wait();
  // Handlers still queued after the teardown are abandoned instead of run.
  impl_->ioc.stop();
  impl_->io_thread.join();
}

std::uint16_t RelayServer::port() const {
  return impl_->listener->port();
}
std::string RelayServer::local_url() const {
  return impl_->local_url;
}
std::string RelayServer::public_url() const {
  return impl_->public_url;
}
std::size_t RelayServer::files_waiting() const {
  return files_->waiting();
}

}  // namespace orvi::relay
