// A certificate authority made at test time, with one server certificate for
// the loopback names, so TLS tests need no files from outside the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zub::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::filesystem::path ca_file;  // ca_pem written out, for the trust setting
};

// The server certificate is valid for every name in `dns_names` and every
// address in `ip_addresses`.
TestCertificates make_test_certificates(
    const std::filesystem::path& dir,
    const std::vector<std::string>& dns_names = {"localhost", "zub.test"},
    const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace zub::testing
