// The relay serving TLS itself, with certificates from a test CA.

#include <fstream>

#include "tests/relay/relay_fixture.h"
#include "tests/support/test_ca.h"

namespace orvi::test {
namespace {

class Tls : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    const PemPair server = ca_.issue({"localhost"}, {"127.0.0.1"});
    std::ofstream(dir_ / "cert.pem") << server.cert_pem;
    std::ofstream(dir_ / "key.pem") << server.key_pem;
    c.tls_cert_file = dir_ / "cert.pem";
    c.tls_key_file = dir_ / "key.pem";
    ca_pem_ = ca_.ca().cert_pem;
  }
  TestCa ca_;
};

TEST_F(Tls, DevicesControllersAndDownloadsAllGoOverTls) {
  // The relay must report an https loopback URL, and its public URL must be that same URL.
  ASSERT_EQ(relay_->local_url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(relay_->public_url(), relay_->local_url());

  auto d = device();
  Admitted c = controller(*d);
  d->send_json({{"type", "frame"}, {"frameId", 1}, {"image", "AAAA"}});
  EXPECT_TRUE(c.client->wait_for("frame"));

  // The upload goes over TLS with the bearer token from the admitted reply; the device then gets a
  // file-transfer push whose download URL must also be https.
  auto up = http_request("POST", http_url("/upload?name=a.txt"),
                         {{"Authorization", "Bearer " + c.upload_token()}}, "over tls", ca_pem_);
  ASSERT_EQ(up.status, 200) << up.body;
  auto push = d->wait_for("file-transfer");
  ASSERT_TRUE(push);
  const std::string url = (*push)["url"];
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  auto got = http_request("GET", url, {}, {}, ca_pem_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "over tls");
}

TEST_F(Tls, ClientsThatDoNotTrustTheCertificateOrSpeakPlainGetNowhere) {
  const PemPair stranger = TestCa("Another CA").ca();
  EXPECT_THROW(RelayClient::connect(ws_url("/ws"), stranger.cert_pem), std::runtime_error);
  std::string plain_url = ws_url("/ws");
  plain_url.replace(0, 3, "ws");
  EXPECT_THROW(RelayClient::connect(plain_url), std::runtime_error);
  // The relay is unharmed.
  EXPECT_EQ(http_request("GET", http_url("/healthz"), {}, {}, ca_pem_).status, 200);
}

}  // namespace
}  // namespace orvi::test
