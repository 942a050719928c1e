/*
 * Builds a self-signed EC P-256 CA in the constructor, and issue() signs leaf certificates with
 * its key, returning everything as PEM text. Both paths share new_certificate, which fills in the
 * serial, validity window, public key, subject and issuer. They then add X.509v3 extensions
 * through add_extension and finish with sign. Times are offsets in seconds from now: the CA covers
 * one day back to two days ahead, and an expired leaf covers two days back to one day back. The
 * key and CA certificate live in unique_ptrs with custom deleters, while the memory BIOs are freed
 * by hand.
 */
#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <stdexcept>

namespace support {

namespace {

constexpr long day = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("cannot make a test certificate: " + what); }

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) fail("EVP_EC_gen");
    return key;
}

bool is_address(const std::string& name) {
    // Sixteen bytes fit an IPv6 address, the larger of the two forms, and the parsed bytes
    // themselves are not used.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // Giving the issuer lets extensions such as the authority key identifier find the issuer's
    // subject key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) fail("extension " + value);
    // X509_add_ext stores a copy of the extension, so the local one is freed right after.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

/// A certificate for `key` named `common_name`, valid from `from` to `until`
/// seconds from now; self-signed when `issuer` is null.
X509* new_certificate(EVP_PKEY* key, const std::string& common_name, long from, long until, X509* issuer,
                      EVP_PKEY* issuer_key) {
    X509* certificate = X509_new();
    if (certificate == nullptr) fail("X509_new");
    X509_set_version(certificate, X509_VERSION_3);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 16 random bytes a positive number when they are read as a
    // signed ASN.1 integer.
    serial[0] &= 0x7f;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), from);
    X509_gmtime_adj(X509_getm_notAfter(certificate), until);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A null issuer makes the certificate its own issuer, as a root certificate needs.
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) == 0) fail("X509_sign");
}

std::string pem_of(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

void TestCa::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

void TestCa::X509Free::operator()(X509* certificate) const { X509_free(certificate); }

TestCa::TestCa(const std::string& name) : key_(new_key()) {
    // From -day to 2*day, so the CA is valid since a day ago and for two more days from now.
    certificate_.reset(new_certificate(key_.get(), name, -day, 2 * day, nullptr, nullptr));
    X509* self = certificate_.get();
    add_extension(self, self, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(self, self, NID_subject_key_identifier, "hash");
    sign(self, key_.get());
    certificate_pem_ = pem_of(self);
}

TestCa::~TestCa() = default;

TestCa::Issued TestCa::issue(const std::string& common_name, const std::vector<std::string>& names,
                             Validity validity) const {
    std::unique_ptr<EVP_PKEY, KeyFree> key(new_key());
    const bool expired = validity == Validity::expired;
    // A current leaf runs from one day ago to two days ahead. An expired one runs from two days
    // ago to one day ago, so it has already lapsed.
    std::unique_ptr<X509, X509Free> certificate(new_certificate(
        key.get(), common_name, expired ? -2 * day : -day, expired ? -day : 2 * day, certificate_.get(), key_.get()));
    X509* leaf = certificate.get();
    add_extension(leaf, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf, certificate_.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(leaf, certificate_.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    add_extension(leaf, certificate_.get(), NID_authority_key_identifier, "keyid");
    if (!names.empty()) {
        std::string alternatives;
        for (const auto& name : names)
            alternatives += (alternatives.empty() ? "" : ",") + std::string(is_address(name) ? "IP:" : "DNS:") + name;
        add_extension(leaf, certificate_.get(), NID_subject_alt_name, alternatives);
    }
    // Signed with the CA's key rather than the leaf's, so the CA certificate verifies it.
    sign(leaf, key_.get());
    return {pem_of(leaf), pem_of(key.get())};
}

}  // namespace support
