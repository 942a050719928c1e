/*
 * Opens the PEM chain file through OpenSSL, reads its first certificate and converts its notAfter
 * to a system_clock time. Each failure becomes an exception carrying OpenSSL's reason.
 */
#include "security/certificate_expiry.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace security {

namespace {

std::string openssl_reason() {
    // The oldest queued error is taken and the rest dropped, so the message names the first
    // failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

}  // namespace

std::chrono::system_clock::time_point certificate_not_after(const std::string& chain_pem) {
    // Clearing first keeps errors left by earlier calls on this thread out of the reason reported
    // here.
    ERR_clear_error();
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(chain_pem.c_str(), "r"), &BIO_free);
    if (!file) throw std::runtime_error("cannot open certificate chain '" + chain_pem + "': " + openssl_reason());
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate)
        throw std::runtime_error("cannot read certificate chain '" + chain_pem + "': " + openssl_reason());

    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &when) != 1)
        throw std::runtime_error("certificate in '" + chain_pem + "' has an unreadable notAfter");
    // ASN1_TIME_to_tm yields UTC fields, so timegm converts them without applying the local time
    // zone.
    return std::chrono::system_clock::from_time_t(::timegm(&when));
}

}  // namespace security
