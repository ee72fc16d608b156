/*
 * Generates P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text. new_cert
 * fills the common fields, add_ext adds each extension, and load_pair_and_sign signs last so the
 * signature covers all of them. TestCa keeps only its own pair as PEM and parses it back for each
 * certificate it issues.
 */
#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace orvi::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// OpenSSL failures here become a runtime_error naming the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The data pointer belongs to the BIO, so its bytes are copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no password: the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code the issuer and subject certificates, which values such as
  // the subject key identifier's hash need.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, so the extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // Versions count from zero: 2 makes an X.509 v3 certificate, the version that carries
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now for seven days, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string san_text(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

PemPair load_pair_and_sign(X509* cert, EVP_PKEY* leaf_key, EVP_PKEY* signer) {
  check(X509_sign(cert, signer, EVP_sha256()) > 0, "signing");
  return {cert_pem(cert), key_pem(leaf_key)};
}

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  KeyPtr key = make_key();
  CertPtr cert = new_cert(key.get(), common_name, 1);
  // Issuer name equals subject name and the certificate is signed with its own key below, which
  // makes it a root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  ca_ = load_pair_and_sign(cert.get(), key.get(), key.get());
}

PemPair TestCa::issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const {
  // Only PEM text is kept, so the CA certificate and key are parsed again on each call.
  BioPtr cert_bio(BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size())),
                  BIO_free);
  CertPtr ca_cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
  BioPtr key_bio(BIO_new_mem_buf(ca_.key_pem.data(), static_cast<int>(ca_.key_pem.size())),
                 BIO_free);
  KeyPtr ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(ca_cert && ca_key, "reading the CA");

  // One counter for every TestCa in the process: the first issued certificate gets serial 101, the
  // next 102.
  static long serial = 100;
  KeyPtr key = make_key();
  // The common name is the first DNS name, or server when none is given.
  CertPtr cert = new_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), ++serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san_text(dns_names, ip_addresses));
  return load_pair_and_sign(cert.get(), key.get(), ca_key.get());
}

PemPair self_signed(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) {
  KeyPtr key = make_key();
  // No basic constraints and no CA: issuer and signer are the certificate itself.
  CertPtr cert = new_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), 7);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_subject_alt_name, san_text(dns_names, ip_addresses));
  return load_pair_and_sign(cert.get(), key.get(), key.get());
}

}  // namespace orvi::test
