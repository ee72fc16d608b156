// The credential one instance of a cluster shows another when it carries a controller there.

#include <gtest/gtest.h>

#include "relay/cluster.h"
#include "relay/metrics.h"

namespace orvi::test {
namespace {

// Both configs differ only in the secret and share instance ID "a", so a stranger's credential can
// fail on nothing but the secret it was signed with.
relay::RelayConfig cluster_config(const std::string& secret) {
  relay::RelayConfig c;
  c.cluster.redis_url = "redis://127.0.0.1:1";  // never reached: credentials need no Redis
  c.cluster.secret = secret;
  c.cluster.instance_id = "a";
  return c;
}

TEST(ClusterHop, OnlyAnUntamperedCredentialOfTheSameSecretVouches) {
  relay::Metrics metrics;
  const auto config = cluster_config("one secret for the whole cluster");
  const auto stranger_config = cluster_config("another cluster's secret entirely");
  relay::Cluster cluster(config, metrics);
  relay::Cluster stranger(stranger_config, metrics);
  const std::string path = "/cluster/controller";
  // The credential binds the controller's address to the hop path, and verify_hop gives that
  // address back when it vouches, or something false when it refuses.
  const std::string good = cluster.hop_credential("203.0.113.7", path);
  EXPECT_EQ(cluster.verify_hop(good, path), "203.0.113.7");

  std::string other_address = good;
  other_address.replace(other_address.find("203.0.113.7"), 11, "203.0.113.8");
  // The last space-separated field is the mac, kept as signed but paired with the time 1000, so
  // only the time differs from what was signed.
  const std::string old = "a 1000 203.0.113.7 " + good.substr(good.rfind(' ') + 1);
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"another secret", stranger.hop_credential("203.0.113.7", path)},
      {"address changed", other_address},
      {"stale or changed time", old},
      {"mac cut", good.substr(0, good.size() - 1)},
      {"extra field", good + " x"},
  };
  for (const auto& [name, credential] : refused) {
    EXPECT_FALSE(cluster.verify_hop(credential, path)) << name;
  }
  // The same untouched credential is refused under another path, so the path is part of what the
  // credential covers.
  EXPECT_FALSE(cluster.verify_hop(good, "/controller")) << "another path";
}

}  // namespace
}  // namespace orvi::test
