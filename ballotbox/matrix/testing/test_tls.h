// Certificates made at test time for HTTPS test servers: a throw-away CA and
// a server certificate signed by it, so clients can trust the CA file alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace matrix::testkit {

// What a TLS server presents: its certificate and private key, in PEM.
struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

struct TestCertificates {
  TlsIdentity server;
  std::string caPem;
  std::filesystem::path caFile;  // caPem written out, for a client's CA bundle
};

// Makes a new CA and a server certificate for the given DNS names and IP
// addresses (valid from an hour ago for a day), and writes the CA's
// certificate to dir/ca.pem. Fails with OpenSSL's or the file's error.
Result<TestCertificates> makeTestCertificates(const std::filesystem::path& dir,
                                              const std::vector<std::string>& dnsNames,
                                              const std::vector<std::string>& ipAddresses);

}  // namespace matrix::testkit
