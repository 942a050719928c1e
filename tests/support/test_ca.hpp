#pragma once

// A throwaway certificate authority for one test, made with OpenSSL, and the
// certificates it issues: for any names, for a server or a client, current
// or expired. EC P-256 throughout: made in milliseconds.

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace support {

class TestCa {
public:
    /// A new CA, different from every other, valid for two days.
    explicit TestCa(const std::string& name = "Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    struct Issued {
        std::string certificate;  ///< PEM
        std::string key;          ///< PEM, unencrypted
    };
    enum class Validity { current, expired };

    /// A certificate for `names` (each a DNS name, or an IP address when it
    /// parses as one), good for servers and clients alike.
    Issued issue(const std::string& common_name, const std::vector<std::string>& names,
                 Validity validity = Validity::current) const;

    /// The CA's own certificate (PEM), what a CA file holds.
    const std::string& certificate() const { return certificate_pem_; }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    struct X509Free {
        void operator()(X509* certificate) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, X509Free> certificate_;
    std::string certificate_pem_;
};

}  // namespace support
