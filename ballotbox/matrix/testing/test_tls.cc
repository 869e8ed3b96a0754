// Test certificates with OpenSSL: an EC P-256 CA and a server certificate.
#include "ballotbox/matrix/testing/test_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace matrix::testkit {
namespace {

// Builds a throw-away CA and a server certificate in memory and returns them as PEM, with the CA
// also written to a file. For each certificate makeTestCertificates calls newCertificate, then
// addExtension for each extension, and signs last, because the signature covers everything added
// before it. The CA must be complete before the server certificate is started, which takes its
// issuer name and authority key identifier from it. Free lets unique_ptr own the OpenSSL objects,
// so the early error returns release them too.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Error opensslError(std::string_view what) {
  char text[256] = "";
  // Takes the oldest error off OpenSSL's per-thread queue, so this should be called right after
  // the failing call.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Error(std::string(what) + ": " + text);
}

Status addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context gives "hash" the subject's key and "keyid" the issuer's key identifier to work
  // from. For a self-signed certificate both are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(opensslError("cannot add extension " + value));
  }
  return {};
}

// A certificate for key with the given common name, valid from an hour ago
// for a day; the issuer's name comes from issuer, or from itself when null.
Result<Cert> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(opensslError("cannot make a certificate"));
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both offsets are seconds from now. Starting an hour back keeps the certificate valid for a
  // peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Writes the certificate when cert is set, otherwise the private key. The key is written without a
// cipher, hence unencrypted, so loading it needs no passphrase.
Result<std::string> toPem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::unexpected(opensslError("cannot make a buffer"));
  int written =
      cert ? PEM_write_bio_X509(bio.get(), cert)
           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (written != 1) return std::unexpected(opensslError("cannot write PEM"));
  // data points into the BIO's own memory, so the bytes are copied into a string before bio is
  // released.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

Result<TestCertificates> makeTestCertificates(const std::filesystem::path& dir,
                                              const std::vector<std::string>& dnsNames,
                                              const std::vector<std::string>& ipAddresses) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return std::unexpected(opensslError("cannot make a key"));

  auto ca = newCertificate(caKey.get(), "Test CA", nullptr, 1);
  if (!ca) return std::unexpected(ca.error());
  // The subject key identifier must be on the CA before the server certificate is built, because
  // "keyid" there copies it.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto added = addExtension(ca->get(), ca->get(), nid, value); !added) {
      return std::unexpected(added.error());
    }
  }
  // X509_sign returns the signature's size, so 0 is the failure value.
  if (X509_sign(ca->get(), caKey.get(), EVP_sha256()) == 0) {
    return std::unexpected(opensslError("cannot sign the CA"));
  }

  auto server = newCertificate(serverKey.get(), "test server", ca->get(), 2);
  if (!server) return std::unexpected(server.error());
  std::string altNames;
  for (const auto& name : dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_authority_key_identifier, std::string("keyid")},
                            std::pair{NID_subject_alt_name, altNames}}) {
    // The CA is passed as issuer here, unlike above, so that the authority key identifier refers
    // to the CA's key.
    if (auto added = addExtension(server->get(), ca->get(), nid, value); !added) {
      return std::unexpected(added.error());
    }
  }
  if (X509_sign(server->get(), caKey.get(), EVP_sha256()) == 0) {
    return std::unexpected(opensslError("cannot sign the server certificate"));
  }

  TestCertificates out;
  auto caPem = toPem(ca->get(), nullptr);
  auto certPem = toPem(server->get(), nullptr);
  auto keyPem = toPem(nullptr, serverKey.get());
  if (!caPem) return std::unexpected(caPem.error());
  if (!certPem) return std::unexpected(certPem.error());
  if (!keyPem) return std::unexpected(keyPem.error());
  out.caPem = *caPem;
  out.server = {*certPem, *keyPem};
  out.caFile = dir / "ca.pem";
  // Replaces an existing ca.pem. The directory must already exist, as ofstream does not create it.
  std::ofstream file(out.caFile, std::ios::binary | std::ios::trunc);
  file << out.caPem;
  // Flushing brings out write errors now; a failed open has already set the stream's error state,
  // so this one check covers both.
  if (!file.flush()) return fail("cannot write " + out.caFile.string());
  return out;
}

}  // namespace matrix::testkit
