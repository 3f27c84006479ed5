// A certificate authority made at test time, and a server certificate it
// issues for 127.0.0.1 and localhost, written as PEM files into a directory.
// Clients are told to trust ca.pem; nothing is installed system-wide.
#pragma once

#include <string>

namespace zub::release_server {

struct TestCertificates {
  std::string ca_file;    // <dir>/ca.pem
  std::string cert_file;  // <dir>/server.pem
  std::string key_file;   // <dir>/server-key.pem
};

// False with a message in `error` when OpenSSL fails.
bool MakeTestCertificates(const std::string& dir, TestCertificates* out, std::string* error);

}  // namespace zub::release_server
