#pragma once
// A certificate authority made fresh for one test run, and a server
// certificate it signs, all in PEM.

#include <string>
#include <vector>

#include "tolm_base/base/result.h"

namespace zel_rivo_testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A server certificate naming the given DNS names and IP addresses.
[[nodiscard]] tolm_base::HalvoResult<TestPki> make_test_pki(const std::vector<std::string>& dns_names,
                                                            const std::vector<std::string>& ips);

}  // namespace zel_rivo_testing
