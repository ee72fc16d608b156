/*
 * Serves one HTTP connection, plain or TLS, as a chain of asynchronous steps, each holding a
 * shared pointer to the session. on_header reads the header alone and then takes one path: a
 * WebSocket upgrade handed to a device or controller session, or a byte pump to the cluster
 * instance named in an upload or download token. The other paths are a streamed upload into the
 * file store, a one-time download, or a health, metrics or static answer. Each answer built here
 * goes through send and write_some, which then read the next request or close the connection.
 * reserved_ holds the store's booking until an upload is filed or fails.
 */
#include "relay/http_session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <functional>
#include <limits>
#include <optional>

#include "relay/admission_guard.h"
#include "relay/cluster.h"
#include "relay/cluster_link.h"
#include "relay/connection_errors.h"
#include "relay/controller_session.h"
#include "relay/device_session.h"
#include "relay/file_store.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/shared_state.h"
#include "relay/static_files.h"
#include "relay/upload_body.h"
#include "relay/websocket_transport.h"

namespace orvi::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

const Logger& log() {
  static const Logger logger{"relay.http"};
  return logger;
}

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// Needs at least one character after "Bearer ", and the prefix must match exactly, case included.
// Trailing spaces are cut, so "Bearer abc  " gives "abc".
std::string bearer_token(std::string_view header) {
  constexpr std::string_view prefix = "Bearer ";
  if (header.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), header.begin())) {
    return {};
  }
  std::string token(header.substr(prefix.size()));
  while (!token.empty() && token.back() == ' ') token.pop_back();
  return token;
}

// Accepts only lowercase hex of exactly `length` characters.
bool is_hex_token(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  // Any stream other than a plain tcp_stream counts as TLS, which adds a handshake first and a TLS
  // shutdown at close.
  static constexpr bool TLS = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  HttpSession(Stream&& stream, Strand strand, ServerContext& ctx, std::string peer)
      : stream_(std::move(stream)), strand_(std::move(strand)), ctx_(ctx), peer_(std::move(peer)) {}

  ~HttpSession() {
    // An upload that ends without finish_upload or upload_failed giving back its booking releases
    // it here, once the last handler lets go of the session.
    if (reserved_ > 0) ctx_.files.release(reserved_);
  }

  void run() {
    if constexpr (TLS) {
      // The handshake runs under the idle limit too, so a client that never completes it is cut
      // off.
      lowest().expires_after(ctx_.config.http_idle_timeout);
      stream_.async_handshake(
          ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) {
              log().debug("tls-handshake-failed", {{"addr", self->peer_}, {"error", ec.message()}});
              return;
            }
            self->do_read();
          });
    } else {
      do_read();
    }
  }

 private:
  // The TCP stream under TLS, or the stream itself; timeouts and socket shutdowns are applied to
  // it.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void do_read() {
    // A fresh parser for each request, so a keep-alive connection carries no state over from the
    // previous request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    // Bodies are judged after the header (uploads have their own limit; nothing else takes
    // one), so Beast's default limit must not refuse a large upload before we look. (A number,
    // not boost::none: Beast 1.74 compares the length against an empty optional as greater.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(ctx_.config.http_idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      // A client that closes between requests is closed in turn. Other read errors just end the
      // chain, and are logged unless expected_end counts them as an ordinary end.
      if (ec == http::error::end_of_stream) return do_close();
      if (!expected_end(ec)) log().debug("bad-request", {{"addr", peer_}, {"error", ec.message()}});
      return;
    }
    auto& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    const std::string target(req.target());
    // The query string is cut off for routing, while serve_static still gets the full target.
    const std::string path = target.substr(0, target.find('?'));

    // Order matters: upgrades come first, then requests owned by another instance, then uploads,
    // the only requests whose body is read. Any other request whose body has not fully arrived
    // with its header is refused, and the connection is closed.
    if (beast::websocket::is_upgrade(req)) return upgrade(path);
    if (auto owner = other_instance(req, path)) return forward(*owner);
    if (req.method() == http::verb::post && path == "/upload") return start_upload();
    if (!parser_->is_done()) {
      return error(http::status::payload_too_large, "body_not_accepted",
                   "this address takes no request body", true);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return error(http::status::method_not_allowed, "method_not_allowed", "use GET", true);
    }
    const bool head = req.method() == http::verb::head;
    if (path == "/healthz") {
      // Health fails only in a cluster that reports itself unavailable; an instance without a
      // cluster always answers ok.
      if (Cluster* cluster = ctx_.state.cluster(); cluster && !cluster->available()) {
        return text(http::status::service_unavailable, "text/plain; charset=utf-8",
                    "redis unavailable: new admissions are refused\n");
      }
      return text(http::status::ok, "text/plain; charset=utf-8", "ok\n");
    }
    if (path == "/metrics") {
      return text(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                  ctx_.metrics.render());
    }
    if (path.rfind("/files/", 0) == 0) {
      // Even a HEAD would use up a one-time link.
      if (head) return error(http::status::method_not_allowed, "method_not_allowed", "use GET");
      // substr(7) strips "/files/"; own_token then strips this instance's prefix before the store
      // sees the token.
      return download(own_token(path.substr(7)));
    }
    serve_static(target, head);
  }

  // ---- WebSocket

  void upgrade(const std::string& path) {
    auto& req = parser_->get();
    // The client address is derived by client_address from the socket peer, the X-Forwarded-For
    // header and the config; it is not simply peer_.
    std::string client = client_address(ctx_.config, peer_, sv(req["X-Forwarded-For"]));
    std::shared_ptr<Session> session;
    WebSocketLimits limits;
    limits.max_queued_bytes = ctx_.config.max_queued_bytes;
    // Hop connections exist only in a cluster; without one, /cluster/controller falls through to
    // not_found.
    if (Cluster* cluster = ctx_.state.cluster(); cluster && path == "/cluster/controller") {
      // Only another instance of the cluster may carry a controller here, and only it is
      // believed about the controller's address.
      auto vouched = cluster->verify_hop(sv(req[Cluster::HOP_HEADER]), path);
      if (!vouched) {
        log().warn("hop-refused", {{"addr", peer_}});
        return error(http::status::forbidden, "forbidden", "not a relay of this cluster", true);
      }
      // The controller's address is the one the other instance vouched for, not this connection's
      // peer or any forwarded header.
      session = std::make_shared<ControllerSession>(strand_, *vouched, ctx_.state, true);
      limits.max_message_bytes = ctx_.config.controller_max_message_bytes;
      limits.idle_timeout = ctx_.config.controller_idle_timeout;
    } else if (path == "/ws") {
      // Devices get no idle_timeout here; DeviceSession's own silence timer watches them instead.
      session = std::make_shared<DeviceSession>(strand_, client, ctx_.state);
      limits.max_message_bytes = ctx_.config.device_max_message_bytes;
    } else if (path == "/controller") {
      session = std::make_shared<ControllerSession>(strand_, client, ctx_.state);
      limits.max_message_bytes = ctx_.config.controller_max_message_bytes;
      limits.idle_timeout = ctx_.config.controller_idle_timeout;
    } else {
      return error(http::status::not_found, "not_found", "no WebSocket here", true);
    }
    // Checked after the path, so an unknown path gets 404 first.
    if (!parser_->is_done()) {
      return error(http::status::bad_request, "bad_request", "upgrade with a body", true);
    }
    // The stream and the parsed request move into the WebSocket transport, and this HttpSession
    // does no further I/O.
    run_websocket_transport(std::move(stream_), parser_->release(), std::move(session), limits);
  }

  // ---- requests for another instance of the cluster

  // Uploads and downloads name their instance in their token ("{instance}.{token}"): the
  // address of another live instance when it is not this one.
  std::optional<std::string> other_instance(const HttpRequest& req, const std::string& path) {
    Cluster* cluster = ctx_.state.cluster();
    if (!cluster) return std::nullopt;
    std::string token;
    if (req.method() == http::verb::post && path == "/upload") {
      token = bearer_token(sv(req[http::field::authorization]));
    } else if (req.method() == http::verb::get && path.rfind("/files/", 0) == 0) {
      token = path.substr(7);
    } else {
      return std::nullopt;
    }
    auto dot = token.find('.');
    // A token with no dot, or one that starts with a dot, names no instance and is handled here.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string instance = token.substr(0, dot);
    // A token carrying this instance's ID stays local. A token naming instance "b" goes to b's URL
    // if the cluster knows b.
    if (instance == cluster->instance_id()) return std::nullopt;
    return cluster->instance_url(instance);  // none: answered here, as an unknown token
  }

  // This instance's part of a token ("{instance}.{token}" in a cluster).
  std::string own_token(std::string token) const {
    const std::string prefix = ctx_.state.token_prefix();
    // With no prefix, or a token that lacks it, the token is used as given.
    if (!prefix.empty() && token.rfind(prefix, 0) == 0) return token.substr(prefix.size());
    return token;
  }

  // Passes the request, body and all, to the instance at `url` and its answer back, byte for
  // byte; the connection ends with the answer. Uploads stream through without being stored.
  void forward(const std::string& url) {
    std::string host, port;
    if (!split_ws_url(url, host, port)) {
      return error(http::status::bad_gateway, "bad_gateway", "no such relay", true);
    }
    auto& req = parser_->get();
    std::string head;
    // Rebuilds the request line as HTTP/1.1 whatever the client sent, and copies every header
    // except the connection-management ones. It then forces Connection: close, so the instance
    // ends its answer by closing.
    head.append(req.method_string().data(), req.method_string().size())
        .append(" ")
        .append(req.target().data(), req.target().size())
        .append(" HTTP/1.1\r\n");
    for (const auto& field : req) {
      const auto name = field.name_string();
      if (beast::iequals(name, "connection") || beast::iequals(name, "keep-alive") ||
          beast::iequals(name, "proxy-connection")) {
        continue;
      }
      head.append(name.data(), name.size()).append(": ");
      head.append(field.value().data(), field.value().size()).append("\r\n");
    }
    head.append("Connection: close\r\n\r\n");
    // What was read beyond the header is the body's start.
    head.append(beast::buffers_to_string(buffer_.data()));
    buffer_.consume(buffer_.size());
    forward_head_ = std::move(head);
    upstream_.emplace(strand_);
    resolver_.emplace(strand_);
    log().debug("forward", {{"to", url}, {"path", std::string(req.target().substr(0, 8))}});
    resolver_->async_resolve(
        host, port,
        [self = this->shared_from_this()](beast::error_code ec,
                                          net::ip::tcp::resolver::results_type results) {
          if (ec) return self->forward_failed(ec);
          // Connecting gets 5 s; once connected, the idle limit applies to each transfer.
          self->upstream_->expires_after(std::chrono::seconds(5));
          self->upstream_->async_connect(
              results, [self](beast::error_code ec, net::ip::tcp::endpoint) {
                if (ec) return self->forward_failed(ec);
                beast::error_code ignored;
                // Turns off Nagle's delay on the link to the instance, so small pieces are passed
                // on at once.
                self->upstream_->socket().set_option(net::ip::tcp::no_delay(true), ignored);
                self->upstream_->expires_after(self->ctx_.config.http_idle_timeout);
                net::async_write(*self->upstream_, net::buffer(self->forward_head_),
                                 [self](beast::error_code ec, std::size_t) {
                                   if (ec) return self->forward_failed(ec);
                                   // Both directions start only after the head is written, so no
                                   // body bytes can overtake it.
                                   self->forward_head_.clear();
                                   self->pump_up();
                                   self->pump_down();
                                 });
              });
        });
  }

  void forward_failed(beast::error_code ec) {
    log().warn("forward-failed", {{"error", ec.message()}});
    error(http::status::bad_gateway, "bad_gateway", "the relay holding this could not be reached",
          true);
  }

  // Client to instance.
  void pump_up() {
    // Buffers are made on first use, so a session that never forwards never allocates them.
    if (!up_buffer_) up_buffer_ = std::make_unique<char[]>(SCRATCH_BYTES);
    lowest().expires_after(ctx_.config.http_idle_timeout);
    stream_.async_read_some(
        net::buffer(up_buffer_.get(), SCRATCH_BYTES),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) {
            // The request is complete (or the client gone): the instance answers and closes.
            beast::error_code ignored;
            // Half-closing the upstream tells the instance the request is over without cutting off
            // its answer.
            self->upstream_->socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            return;
          }
          self->upstream_->expires_after(self->ctx_.config.http_idle_timeout);
          net::async_write(*self->upstream_, net::buffer(self->up_buffer_.get(), n),
                           [self](beast::error_code ec, std::size_t) {
                             // A failed write ends this direction only.
                             if (!ec) self->pump_up();
                           });
        });
  }

  // Instance to client.
  void pump_down() {
    if (!down_buffer_) down_buffer_ = std::make_unique<char[]>(SCRATCH_BYTES);
    upstream_->expires_after(ctx_.config.http_idle_timeout);
    upstream_->async_read_some(
        net::buffer(down_buffer_.get(), SCRATCH_BYTES),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) {
            // The answer is complete. The client, told "Connection: close", closes its end,
            // which ends pump_up's read; the time limit ends it otherwise. (No second read of
            // our own here: pump_up may have one going.)
            beast::error_code ignored;
            self->upstream_->socket().close(ignored);
            self->lowest().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            self->lowest().expires_after(std::chrono::seconds(2));
            return;
          }
          self->lowest().expires_after(self->ctx_.config.http_idle_timeout);
          net::async_write(self->stream_, net::buffer(self->down_buffer_.get(), n),
                           [self](beast::error_code ec, std::size_t) {
                             if (ec) {
                               beast::error_code ignored;
                               // If the client cannot take the answer, the upstream is closed so
                               // the instance stops sending.
                               self->upstream_->socket().close(ignored);
                               return;
                             }
                             self->pump_down();
                           });
        });
  }

  // ---- upload

  void start_upload() {
    auto& req = parser_->get();
    const std::string token = bearer_token(sv(req[http::field::authorization]));
    // The token must belong to an admitted controller session, and the uploader it resolves to
    // names the device and session the file is for.
    auto uploader = token.empty() ? std::nullopt : ctx_.state.uploader(token);
    if (!uploader) {
      return error(http::status::unauthorized, "unauthorized",
                   "an upload token of an admitted controller session is required", true);
    }
    auto name = query_value(sv(req.target()), "name");
    if (!name || name->empty() || name->size() > 255) {
      return error(http::status::bad_request, "bad_file_name",
                   "give the file name as ?name= (1 to 255 bytes)", true);
    }
    // Content-Length is required and checked before any body byte is read, so an empty, oversize
    // or unbookable file is refused up front.
    auto length = parser_->content_length();
    if (!length) {
      return error(http::status::length_required, "length_required",
                   "send the file with a Content-Length", true);
    }
    if (*length == 0)
      return error(http::status::bad_request, "empty_file", "the file is empty", true);
    if (*length > ctx_.config.max_file_bytes) {
      return error(http::status::payload_too_large, "file_too_large",
                   "files are limited to " + std::to_string(ctx_.config.max_file_bytes) + " bytes",
                   true);
    }
    // Booked before the body arrives: with a 100 MB store already holding 90 MB, a 20 MB upload is
    // refused here.
    if (!ctx_.files.reserve(*length)) {
      return error(http::status::insufficient_storage, "storage_full",
                   "the relay holds too many files waiting for download; try again later", true);
    }
    reserved_ = *length;
    // "100-continue" is answered only after every check has passed, so a refused client need not
    // send the body at all.
    const bool wants_continue = beast::iequals(req[http::field::expect], "100-continue");
    const unsigned version = req.version();

    // The header parser moves into a parser that writes the body to a file, and body_limit now
    // caps the body at max_file_bytes.
    upload_.emplace(std::move(*parser_));
    upload_->body_limit(ctx_.config.max_file_bytes);
    beast::error_code ec;
    if (!upload_->get().body().open(ctx_.files.new_file_path(), ec)) {
      log().error("upload-open-failed", {{"error", ec.message()}});
      return error(http::status::internal_server_error, "storage_error",
                   "the relay could not store the file", true);
    }
    upload_token_ = token;
    upload_name_ = std::move(*name);
    log().info("upload-started", {{"device", uploader->device_id},
                                  {"session", uploader->session_id},
                                  {"bytes", std::to_string(*length)}});

    if (!wants_continue) return read_upload();
    auto cont =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, version);
    lowest().expires_after(ctx_.config.http_idle_timeout);
    http::async_write(stream_, *cont,
                      [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
                        if (ec) return self->upload_failed(ec);
                        self->read_upload();
                      });
  }

  void read_upload() {
    // An idle limit per read rather than one for the whole body: slow links may take long.
    lowest().expires_after(ctx_.config.http_idle_timeout);
    http::async_read_some(stream_, buffer_, *upload_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->upload_failed(ec);
                            if (!self->upload_->is_done()) return self->read_upload();
                            self->finish_upload();
                          });
  }

  void upload_failed(beast::error_code ec) {
    // The partial file is discarded and the booking returned, whatever the cause.
    upload_->get().body().discard();
    ctx_.files.release(std::exchange(reserved_, 0));
    log().info("upload-failed", {{"addr", peer_}, {"error", ec.message()}});
    if (ec == http::error::body_limit) {
      return error(http::status::payload_too_large, "file_too_large", "the file is too large",
                   true);
    }
    // A client that went away or cut the body short gets no answer; the chain just ends.
    if (!expected_end(ec) && ec != http::error::partial_message) {
      return error(http::status::bad_request, "bad_request", "the upload was malformed", true);
    }
  }

  void finish_upload() {
    auto& body = upload_->get().body();
    PushedFile file;
    file.file_name = upload_name_;
    file.size = body.size();
    file.sha256 = body.sha256_hex();
    file.path = body.path();
    const auto result = ctx_.state.push_file(upload_token_, file);
    // Any result but sent throws the upload away: device_offline gets 409, and any other refusal
    // gets 410.
    if (result != SharedState::PushResult::sent) {
      body.discard();
      ctx_.files.release(std::exchange(reserved_, 0));
      if (result == SharedState::PushResult::device_offline) {
        return error(http::status::conflict, "device_offline", "the device is not online", true);
      }
      return error(http::status::gone, "session_gone", "the controller session has ended", true);
    }
    body.keep();
    reserved_ = 0;  // the store holds the room now
    log().info("file-pushed", {{"device", file.device_id},
                               {"session", file.session_id},
                               {"transfer", file.transfer_id},
                               {"bytes", std::to_string(file.size)}});
    Json reply;
    reply["transferId"] = file.transfer_id;
    reply["fileName"] = file.file_name;
    reply["size"] = file.size;
    reply["sha256"] = file.sha256;
    // Read before upload_ is reset, because the response needs the request's keep-alive and
    // version.
    const bool keep_alive = upload_->get().keep_alive();
    http::response<http::string_body> res{http::status::ok, upload_->get().version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = to_wire(reply);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    upload_.reset();
    send(std::move(res));
  }

  // ---- download

  void download(const std::string& token) {
    auto& req = parser_->get();
    std::optional<ClaimedFile> claimed;
    // Only a 64-character lowercase hex token is looked up; anything else gets not_found without
    // touching the store.
    if (is_hex_token(token, 64)) claimed = ctx_.files.claim(token);
    if (!claimed) {
      return error(http::status::not_found, "not_found",
                   "this download link was used already or has expired");
    }
    http::response<http::file_body> res{http::status::ok, req.version()};
    beast::file file;
    // The descriptor passes from ClaimedFile to Beast's file, which then owns and closes it; the
    // file's name was already unlinked by claim.
    file.native_handle(claimed->fd.release());
    beast::error_code ec;
    res.body().reset(std::move(file), ec);
    if (ec) {
      return error(http::status::internal_server_error, "storage_error", "the file is unreadable");
    }
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    log().info("file-fetched-start",
               {{"device", claimed->meta.device_id}, {"transfer", claimed->meta.transfer_id}});
    // The callback counts the download only once the whole file has been written.
    send(std::move(res), [metrics = &ctx_.metrics, transfer = claimed->meta.transfer_id](bool ok) {
      if (ok) ++metrics->files_downloaded;
      log().info(ok ? "file-fetched" : "file-fetch-failed", {{"transfer", transfer}});
    });
  }

  // ---- static files and plain answers

  void serve_static(const std::string& target, bool head) {
    auto& req = parser_->get();
    auto file = resolve_static_file(ctx_.config.web_root, target);
    if (!file) return text(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    if (head) {
      http::response<http::empty_body> res{http::status::ok, req.version()};
      std::error_code fs_ec;
      res.content_length(std::filesystem::file_size(*file, fs_ec));
      static_headers(res, *file);
      res.keep_alive(req.keep_alive());
      return send(std::move(res));
    }
    http::response<http::file_body> res{http::status::ok, req.version()};
    beast::error_code ec;
    res.body().open(file->c_str(), beast::file_mode::scan, ec);
    if (ec) return text(http::status::not_found, "text/plain; charset=utf-8", "not found\n");
    static_headers(res, *file);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Res>
  static void static_headers(Res& res, const std::filesystem::path& file) {
    res.set(http::field::content_type, std::string(content_type_for(file)));
    res.set(http::field::cache_control, "no-cache");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");
  }

  void text(http::status status, std::string_view type, std::string body) {
    http::response<http::string_body> res{status, parser_->get().version()};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    if (parser_->get().method() != http::verb::head) res.body() = std::move(body);
    res.keep_alive(parser_->get().keep_alive());
    res.prepare_payload();
    send(std::move(res));
  }

  // A JSON error {"error": code, "message": text}. `close` ends the connection afterwards,
  // needed whenever the request body was left unread.
  void error(http::status status, std::string_view code, std::string_view message,
             bool close = false) {
    Json body;
    body["error"] = code;
    body["message"] = message;
    // Uses the version and keep-alive saved from the header, because error is also called after
    // the parser has moved into upload_.
    http::response<http::string_body> res{status, version_};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = to_wire(body);
    res.keep_alive(!close && keep_alive_);
    res.prepare_payload();
    send(std::move(res));
  }

  template <class Body>
  void send(http::response<Body>&& res, std::function<void(bool)> on_done = {}) {
    res.set(http::field::server, "orvi-relay");
    res.set("X-Content-Type-Options", "nosniff");
    auto msg = std::make_shared<http::response<Body>>(std::move(res));
    // The message and its serializer live in shared pointers carried through every write, since
    // the serializer refers to the message.
    auto sr = std::make_shared<http::response_serializer<Body>>(*msg);
    write_some(std::move(msg), std::move(sr), std::move(on_done));
  }

  // Written piece by piece so the idle limit applies per piece, not to a whole download.
  template <class Body>
  void write_some(std::shared_ptr<http::response<Body>> msg,
                  std::shared_ptr<http::response_serializer<Body>> sr,
                  std::function<void(bool)> on_done) {
    lowest().expires_after(ctx_.config.http_idle_timeout);
    auto& serializer = *sr;
    http::async_write_some(
        stream_, serializer,
        [self = this->shared_from_this(), msg = std::move(msg), sr = std::move(sr),
         on_done = std::move(on_done)](beast::error_code ec, std::size_t) mutable {
          if (ec) {
            if (on_done) on_done(false);
            if (!expected_end(ec)) log().debug("write-failed", {{"error", ec.message()}});
            return;
          }
          if (!sr->is_done())
            return self->write_some(std::move(msg), std::move(sr), std::move(on_done));
          // on_done runs once the last piece is written, before the close or the next read.
          if (on_done) on_done(true);
          if (!msg->keep_alive()) return self->do_close();
          self->do_read();
        });
  }

  void do_close() {
    if constexpr (TLS) {
      // Allows 5 s for the TLS close exchange, whose result is ignored.
      lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      lowest().socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
      // A refused upload leaves its body unread. Closing on unread data resets the
      // connection, and the reset can destroy the answer before the client reads it; so
      // read and drop what still comes, for a little while.
      lowest().expires_after(std::chrono::seconds(2));
      drain(16 * 1024 * 1024);
    }
  }

  void drain(std::size_t budget) {
    if (!scratch_) scratch_ = std::make_unique<char[]>(SCRATCH_BYTES);
    lowest().async_read_some(
        net::buffer(scratch_.get(), SCRATCH_BYTES),
        [self = this->shared_from_this(), budget](beast::error_code ec, std::size_t n) {
          // Stops on any error, including the 2 s timer, or once the budget is spent: 16 MiB read
          // in 16 KiB pieces is about 1024 reads.
          if (ec || n >= budget) return;
          self->drain(budget - n);
        });
  }

  Stream stream_;
  Strand strand_;
  ServerContext& ctx_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<UploadBody>> upload_;
  std::string upload_token_;
  std::string upload_name_;
  std::uint64_t reserved_ = 0;
  static constexpr std::size_t SCRATCH_BYTES = 16 * 1024;
  std::unique_ptr<char[]> scratch_;
  // Forwarding to another instance.
  std::optional<beast::tcp_stream> upstream_;
  std::optional<net::ip::tcp::resolver> resolver_;
  std::string forward_head_;
  std::unique_ptr<char[]> up_buffer_;
  std::unique_ptr<char[]> down_buffer_;
  // HTTP/1.1 until a header is read.
  unsigned version_ = 11;
  bool keep_alive_ = false;
};

}  // namespace

void start_http_session(net::ip::tcp::socket socket, Strand strand, ServerContext& ctx,
                        ssl::context* tls) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  // A socket whose peer has already vanished is dropped without a session.
  if (ec) return;
  // An IPv4 client on a dual-stack socket appears as an IPv4-mapped IPv6 address; it is reported
  // in its plain IPv4 form.
  std::string peer = endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()
                         ? endpoint.address().to_v6().to_v4().to_string()
                         : endpoint.address().to_string();
  if (tls) {
    std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls), std::move(strand),
                                             ctx, std::move(peer))
        ->run();
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                     std::move(strand), ctx, std::move(peer))
        ->run();
  }
}

}  // namespace orvi::relay
