/*
 * Makes a certificate chain in memory: a self-signed CA and a server certificate signed by it, on
 * fresh P-256 keys. make_test_pki fills in each certificate, adds its extensions and signs it
 * last, since the signature covers what is there when it is made. The result is PEM text for both
 * certificates and the server's key; the CA's key is freed on return, so nothing more can be
 * signed under it.
 */
#include "zel_rivo_testing/test_pki.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zel_rivo_testing {
namespace {

using tolm_base::HalvoError;
using tolm_base::HalvoErrorCode;

// One overload per OpenSSL type, so the pointer's type picks the matching free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

HalvoError fail(const char* what) { return HalvoError(HalvoErrorCode::CryptoError, what); }

// value is in OpenSSL's configuration syntax. X509_add_ext stores a copy, so ext is still freed
// here.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Leaves the issuer unset and the certificate unsigned; the caller does both.
Owned<X509> new_cert(long serial, const char* cn, EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour back, which allows for a clock running slow, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Without a cipher or password the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

tolm_base::HalvoResult<TestPki> make_test_pki(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ips) {
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail("key generation failed");

  Owned<X509> ca = new_cert(1, "zel test ca", ca_key.get());
  if (!ca) return fail("certificate allocation failed");
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The subject key identifier must be on the CA before the server's "keyid" is taken from it.
  if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("CA certificate failed");
  }

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  Owned<X509> server = new_cert(2, "zel test server", server_key.get());
  if (!server) return fail("certificate allocation failed");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  if (!add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !add_ext(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      !add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("server certificate failed");
  }
  return TestPki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

}  // namespace zel_rivo_testing
