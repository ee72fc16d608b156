// Plain HTTP: the controller's static files, /healthz, /metrics, refused requests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "relay/static_files.h"
#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

// Adds files around the fixture's web root so the path tests have real things to reach for: a
// nested script, a dotfile inside the root, a file outside it, and a symlink inside the root
// pointing at that outside file.
class Http : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    std::filesystem::create_directories(dir_ / "web" / "js");
    std::ofstream(dir_ / "web" / "js" / "app.js") << "export const x = 1;";
    std::ofstream(dir_ / "web" / ".env") << "hidden";
    std::ofstream(dir_ / "secret.txt") << "outside the web root";
    // Serving this link would leak the outside file's text, which `NoTargetLeavesTheWebRoot`
    // checks for.
    std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "web" / "link.txt");
  }
};

TEST_F(Http, ServesTheControllerPage) {
  // The root path must yield the HTML page with an HTML content type and the nosniff header.
  auto index = http_request("GET", http_url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(index.body.find("<title>test</title>"), std::string::npos);

  // The query string is not part of the file lookup, so `?v=3` still finds js/app.js.
  auto js = http_request("GET", http_url("/js/app.js?v=3"));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, "export const x = 1;");

  auto head = http_request("HEAD", http_url("/js/app.js"));
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length GET would send: "export const x = 1;" is 19 bytes.
  EXPECT_EQ(head.headers["content-length"], "19");
}

TEST_F(Http, NoTargetLeavesTheWebRoot) {
  // Each target tries a different way out of, or around, the web root: plain and percent-encoded
  // dot segments, an encoded slash, upper-case escapes, backslashes, dotfiles, the symlink, an
  // encoded NUL, a broken escape, a missing file and a doubled slash. Every one must get a plain
  // 404.
  const char* targets[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/js/../../secret.txt",
      "/js/%2E%2E/%2E%2E/secret.txt",
      "/.env",
      "/%2eenv",
      "/link.txt",
      "/js\\..\\..\\secret.txt",
      "/%00index.html",
      "/%zz",
      "/nothing-here",
      "//etc/passwd",
  };
  for (const char* target : targets) {
    // Sent raw: an HTTP client library might tidy the target up first.
    const std::string reply = raw_exchange(
        "127.0.0.1", relay_->port(),
        std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // `rfind(prefix, 0) == 0` holds only when the reply starts with that status line.
    EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << target << "\n" << reply;
    // Neither the outside file's text nor the dotfile's text may appear anywhere in any reply.
    EXPECT_EQ(reply.find("outside the web root"), std::string::npos) << target;
    EXPECT_EQ(reply.find("hidden"), std::string::npos) << target;
  }
}

// Escapes are decoded and '+' becomes a space. A key must match whole, so "names" is not "name". A
// truncated escape like "%4" gives no value, and so does a decoded NUL byte.
TEST(StaticFiles, QueryValuesAndEscapes) {
  EXPECT_EQ(relay::query_value("/upload?a=1&name=%E4%BD%A0+b.txt", "name"), "你 b.txt");
  EXPECT_EQ(relay::query_value("/upload?names=x", "name"), std::nullopt);
  EXPECT_EQ(relay::query_value("/upload?name=%4", "name"), std::nullopt);
  EXPECT_EQ(relay::percent_decode("a%00b"), std::nullopt);
}

TEST(StaticFiles, ContentTypesFollowTheExtension) {
  // The extension is matched without regard to case. A name that is only the extension with no
  // dot, or one with a further extension after it, falls back to octet-stream.
  const std::pair<const char*, std::string_view> cases[] = {
      {"manifest.webmanifest", "application/manifest+json"},
      {"APP.WEBMANIFEST", "application/manifest+json"},
      {"icons/icon-192.png", "image/png"},
      {"icons/icon.svg", "image/svg+xml"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"webmanifest", "application/octet-stream"},
      {"manifest.webmanifest.bak", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(relay::content_type_for(file), type) << file;
}

TEST_F(Http, HealthAndMetrics) {
  auto health = http_request("GET", http_url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  auto d = device();
  Admitted c = controller(*d);
  // A hello with a code the device does not have is refused; that single refusal is what the
  // wrong_code counter must show below.
  controller_hello("ABCD-EFGH", "000000")->wait_for("refused");
  // This one forwarded frame accounts for the forwarded-frames total of 1 and the histogram's
  // single sample.
  d->send_json({{"type", "frame"}, {"frameId", 1}, {"image", "AAAA"}, {"width", 4}, {"height", 4}});
  ASSERT_TRUE(c.client->wait_for("frame"));
  HttpResponse metrics;
  // The forwarding time is taken once the relay's write of the frame has completed.
  EXPECT_TRUE(eventually([&] {
    metrics = http_request("GET", http_url("/metrics"));
    // The leading newline anchors the match to the start of a line, so a longer metric name ending
    // the same way cannot match.
    return metrics.body.find("\norvi_relay_frame_forward_seconds_count 1\n") != std::string::npos;
  })) << metrics.body;
  EXPECT_EQ(metrics.status, 200);
  // This is the Prometheus text exposition content type, version 0.0.4.
  EXPECT_EQ(metrics.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line :
       {"# TYPE orvi_relay_devices_online gauge\norvi_relay_devices_online 1\n",
        "\norvi_relay_controllers 1\n", "\norvi_relay_frames_forwarded_total 1\n",
        "# TYPE orvi_relay_frame_forward_seconds histogram\n",
        "\norvi_relay_frame_forward_seconds_bucket{le=\"+Inf\"} 1\n",
        "\norvi_relay_admission_failures_total{reason=\"wrong_code\"} 1\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
  }
}

TEST_F(Http, RequestsOutsideWhatIsServedAreRefused) {
  // A POST with a body to a static path gets 413, and other methods get 405. The 64-character name
  // has the shape of a file token, so HEAD is refused by method rather than by lookup. An unknown
  // token gets 404, and a WebSocket upgrade on an unknown path makes connect throw.
  EXPECT_EQ(http_request("POST", http_url("/"), {}, "x").status, 413);
  EXPECT_EQ(http_request("DELETE", http_url("/index.html")).status, 405);
  EXPECT_EQ(http_request("HEAD", http_url("/files/" + std::string(64, 'a'))).status, 405);
  EXPECT_EQ(http_request("GET", http_url("/files/not-a-token")).status, 404);
  EXPECT_THROW(RelayClient::connect(ws_url("/elsewhere")), std::runtime_error);
  // Nothing above disturbed the relay.
  EXPECT_EQ(http_request("GET", http_url("/healthz")).status, 200);
}

class HttpHeaderTimeout : public RelayFixture {
 protected:
  // A short idle time-out keeps the test fast; the client's 20 s receive wait is far longer.
  void configure(relay::RelayConfig& c) override { c.http_idle_timeout = 300ms; }
};

// A client that sends part of a request and then nothing must not hold its connection (and
// the relay's descriptor) for ever: thousands of them would exhaust the relay.
TEST_F(HttpHeaderTimeout, ClosesAConnectionThatStopsInTheRequestHeader) {
  // Three stalls: nothing sent at all, a request line cut off midway, and a header block missing
  // its closing blank line.
  for (const std::string part : {"", "GET /heal", "GET /healthz HTTP/1.1\r\nHost: x\r\n"}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval wait{20, 0};  // far beyond the time-out: a read that runs into it failed the test
    // With SO_RCVTIMEO, a relay that never closes makes recv fail after 20 s instead of hanging
    // the test; that failure is neither 0 nor ECONNRESET.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // For the empty part, send returns 0, which matches the size of 0.
    ASSERT_EQ(send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // errno is read before close, which may overwrite it.
    const int error = n < 0 ? errno : 0;
    close(fd);
    // Closed (end of stream, or a reset), not left waiting.
    EXPECT_TRUE(n == 0 || error == ECONNRESET)
        << "after \"" << part << "\": " << n << " " << std::strerror(error);
  }
  // A whole request still gets its answer.
  EXPECT_EQ(http_request("GET", http_url("/healthz")).status, 200);
}

}  // namespace
}  // namespace orvi::test
