#pragma once
// A certificate authority made fresh for a test run, and server certificates it signs.

#include <string>
#include <vector>

namespace orvi::test {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "ORVI Test CA");
  const PemPair& ca() const { return ca_; }
  // A server certificate for the given DNS names and IP addresses, signed by this CA.
  PemPair issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses = {}) const;

 private:
  PemPair ca_;
};

// A self-signed server certificate that no store trusts.
PemPair self_signed(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {});

}  // namespace orvi::test
