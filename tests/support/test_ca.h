// A private certificate authority made at test time, so HTTPS tests exercise real
// certificate checks instead of switching them off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zantrivola::testing {

// Files of one CA and one server certificate it signed (PEM).
struct TestPKI {
  std::filesystem::path ca_cert;      // the CA certificate: the trust anchor to add
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
  std::filesystem::path server_key;
};

// Writes a fresh CA (EC P-256, valid one day) and a server certificate for the IP address
// 127.0.0.1 and the name localhost (and each of `extra_ips`, for servers inside network
// namespaces) into `dir`, prefixing the file names with `name`.
// Aborts the test run on an OpenSSL failure.
TestPKI MakeTestPKI(const std::filesystem::path& dir, const std::string& name = "test",
                    const std::vector<std::string>& extra_ips = {});

}  // namespace zantrivola::testing
