// Pushing a file: upload over HTTP, "file-transfer" to the device, one-time download.

#include <filesystem>
#include <random>

#include "tests/relay/relay_fixture.h"

namespace orvi::test {
namespace {

// Keeps the low eight bits of each Mersenne Twister draw, so one seed always gives the same bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string url_path(const std::string& url) {
  auto scheme = url.find("://");
  return url.substr(url.find('/', scheme + 3));
}

// Counts only the entries directly inside dir, to tell whether the relay left upload files behind.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class FilePush : public RelayFixture {
 protected:
  void configure(relay::RelayConfig& c) override {
    c.upload_dir = dir_ / "uploads";
    // 1 << 20 is 1,048,576 bytes per file; 3 << 20 is 3,145,728 bytes across all stored files.
    c.max_file_bytes = 1 << 20;
    c.max_stored_bytes = 3 << 20;
  }

  HttpResponse upload(const std::string& token, const std::string& name, const std::string& data) {
    std::map<std::string, std::string> headers;
    // An empty token sends no Authorization header at all, which is what the "no token" case
    // relies on.
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    // The name goes into the query as given, so callers pass it already percent-encoded.
    return http_request("POST", http_url("/upload?name=" + name), headers, data, ca_pem_);
  }
};

TEST_F(FilePush, UploadReachesTheDeviceOnceThroughItsOwnLink) {
  auto d = device();
  Admitted pusher = controller(*d);
  Admitted bystander = controller(*d);
  const std::string data = random_bytes(700'000, 1);

  // The percent-encoded name must reach the device decoded, as checked below.
  auto res = upload(pusher.upload_token(), "%E6%8A%A5%E5%91%8A%201.pdf", data);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = Json::parse(res.body);
  const std::string transfer = reply["transferId"];
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_EQ(reply["sha256"], sha256_hex(data));

  auto push = d->wait_for("file-transfer");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["transferId"], transfer);
  EXPECT_EQ((*push)["fileName"], "报告 1.pdf");
  EXPECT_EQ((*push)["size"], data.size());
  EXPECT_EQ((*push)["sha256"], sha256_hex(data));
  const std::string url = (*push)["url"];
  // rfind from position 0 matches only at the start, so this is a starts-with check on the public
  // files prefix.
  ASSERT_EQ(url.rfind(relay_->public_url() + "/files/", 0), 0u) << url;

  // Only the path of the advertised public URL is replayed against the relay's local listener.
  auto first = http_request("GET", relay_->local_url() + url_path(url));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body.size(), data.size());
  EXPECT_EQ(sha256_hex(first.body), sha256_hex(data));
  // One fetch must empty both the relay's count of waiting files and the upload directory.
  EXPECT_EQ(relay_->files_waiting(), 0u);
  EXPECT_EQ(files_in(config_.upload_dir), 0u) << "deleted once fetched";

  auto second = http_request("GET", relay_->local_url() + url_path(url));
  EXPECT_EQ(second.status, 404);

  // The agent's progress goes to the controller that pushed, and only to it.
  for (const char* status : {"downloading", "saved"}) {
    d->send_json({{"type", "file-transfer-status"},
                  {"transferId", transfer},
                  {"status", status},
                  {"path", ""},
                  {"bytes", 0},
                  {"error", ""}});
    auto got = pusher.client->wait_for("file-transfer-status");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["status"], status);
  }
  // Every controller gets device statuses, so any file-transfer-status sent to the bystander would
  // arrive ahead of this one.
  d->send_json(device_hello("ABCD-EFGH", "123456", "status"));
  auto next = bystander.client->next_json();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "status");
  // Polled, as the metric need not be updated by the time the body reached the test.
  EXPECT_TRUE(eventually([&] { return relay_->metrics().files_downloaded == 1; }));
}

TEST_F(FilePush, UploadsWithoutAnAdmittedSessionOrWithinLimitsAreRefused) {
  auto d = device();
  Admitted c = controller(*d);
  const std::string token = c.upload_token();
  struct Case {
    const char* name;
    std::string token;
    std::string file_name;
    std::size_t size;
    int status;
    const char* error;
  };
  // (1 << 20) + 1 is 1,048,577 bytes, one past max_file_bytes; a session id used as a token is
  // refused, so the two are distinct.
  const Case cases[] = {
      {"no token", "", "a.txt", 10, 401, "unauthorized"},
      {"unknown token", std::string(64, 'a'), "a.txt", 10, 401, "unauthorized"},
      {"session id is not a token", c.session_id(), "a.txt", 10, 401, "unauthorized"},
      {"no name", token, "", 10, 400, "bad_file_name"},
      {"empty file", token, "a.txt", 0, 400, "empty_file"},
      {"one byte over", token, "a.txt", (1 << 20) + 1, 413, "file_too_large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HttpResponse res;
    // A refusal must come back as an HTTP response rather than as an exception from the client.
    ASSERT_NO_THROW(res = upload(k.token, k.file_name, std::string(k.size, 'x')));
    EXPECT_EQ(res.status, k.status);
    EXPECT_EQ(Json::parse(res.body, nullptr, false).value("error", ""), k.error) << res.body;
  }
  // Exactly at the limit is fine.
  EXPECT_EQ(upload(token, "max.bin", std::string(1 << 20, 'x')).status, 200);
  // Only the upload at the limit was accepted, so one file-transfer arrives and nothing waits
  // behind it.
  EXPECT_TRUE(d->wait_for("file-transfer"));
  EXPECT_EQ(d->pending(), 0u) << "refused uploads tell the device nothing";
}

TEST_F(FilePush, ATokenEndsWithItsSession) {
  auto d = device();
  Admitted c = controller(*d);
  const std::string token = c.upload_token();
  // Waiting for stop-control makes sure the relay has ended the session before the late upload is
  // tried.
  c.client->close();
  ASSERT_TRUE(d->wait_for("stop-control"));
  EXPECT_EQ(upload(token, "late.txt", "data").status, 401);
}

TEST_F(FilePush, AnnouncedLengthIsCheckedBeforeAnyBodyIsRead) {
  auto d = device();
  Admitted c = controller(*d);
  // Headers only, announcing 104,857,601 bytes (100 MiB plus one); with no body sent, a 413 can
  // come only from the announced length.
  const std::string reply =
      raw_exchange("127.0.0.1", relay_->port(),
                   "POST /upload?name=big.iso HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       c.upload_token() + "\r\nContent-Length: 104857601\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(files_in(config_.upload_dir), 0u);
}

class FileStoreRoom : public FilePush {
 protected:
  void configure(relay::RelayConfig& c) override {
    FilePush::configure(c);
    // 2 << 20 is 2,097,152 bytes for both limits, so one file of the largest size fills the whole
    // store.
    c.max_file_bytes = 2 << 20;
    c.max_stored_bytes = 2 << 20;
  }
};

TEST_F(FileStoreRoom, ABrokenUploadLeavesNothingBehindAndGivesItsRoomBack) {
  auto d = device();
  Admitted c = controller(*d);
  // Announces the whole store, sends a little and hangs up.
  raw_exchange("127.0.0.1", relay_->port(),
               "POST /upload?name=part.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                   c.upload_token() + "\r\nContent-Length: " + std::to_string(2 << 20) +
                   "\r\n\r\n" + std::string(1000, 'x'),
               std::chrono::milliseconds(300));
  // Polled, since the relay notices the broken connection some time after the 300 ms exchange
  // ends.
  EXPECT_TRUE(eventually([&] { return files_in(config_.upload_dir) == 0; }));
  // A full 2,097,152-byte upload fits only if the broken upload's reserved room was given back.
  EXPECT_EQ(upload(c.upload_token(), "whole.bin", std::string(2 << 20, 'y')).status, 200);

  // While that file waits for its device, the store is full.
  auto full = upload(c.upload_token(), "more.bin", "z");
  // While the first file is stored, even one more byte is over max_stored_bytes, giving 507.
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(Json::parse(full.body).value("error", ""), "storage_full");
}

class FileExpiry : public FilePush {
 protected:
  void configure(relay::RelayConfig& c) override {
    FilePush::configure(c);
    c.transfer_ttl = std::chrono::milliseconds(300);
  }
};

TEST_F(FileExpiry, AnUnfetchedFileIsDeletedWhenItsTimeRunsOut) {
  auto d = device();
  Admitted c = controller(*d);
  ASSERT_EQ(upload(c.upload_token(), "a.txt", "hello").status, 200);
  auto push = d->wait_for("file-transfer");
  ASSERT_TRUE(push);
  EXPECT_EQ(files_in(config_.upload_dir), 1u);
  // Polled for up to three seconds, well past the 300 ms lifetime.
  ASSERT_TRUE(eventually([&] { return files_in(config_.upload_dir) == 0; }, 3s));
  EXPECT_EQ(http_request("GET", relay_->local_url() + url_path((*push)["url"])).status, 404);
  EXPECT_EQ(relay_->metrics().files_expired, 1u);
}

}  // namespace
}  // namespace orvi::test
