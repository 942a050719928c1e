#pragma once

// Throwaway certificate pairs for TLS tests, made with the openssl command
// line, and a directory the server under test reads them from.

#include <ctime>
#include <string>
#include <string_view>

namespace support {

/// A self-signed certificate for localhost, 127.0.0.1 and ::1 and its key,
/// in PEM form, with the certificate's SHA-256 fingerprint (the form
/// WsClient::server_certificate_fingerprint() gives).
struct CertificatePair {
    std::string chain;
    std::string key;
    std::string fingerprint;
};

/// The kind of key a pair is made with: the server loads either.
enum class KeyKind { ecdsa_p256, rsa_2048 };

/// A new pair, different from every other. Throws std::runtime_error when
/// openssl fails.
CertificatePair make_certificate_pair(KeyKind kind = KeyKind::ecdsa_p256);

/// "ecdsa_p256" / "rsa_2048", for test names.
const char* name_of(KeyKind kind);

/// A fresh directory for one test's cert.pem and key.pem, removed with the object.
class CertificateDirectory {
public:
    CertificateDirectory();
    ~CertificateDirectory();
    CertificateDirectory(const CertificateDirectory&) = delete;
    CertificateDirectory& operator=(const CertificateDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string chain_file() const { return path_ + "/cert.pem"; }
    std::string key_file() const { return path_ + "/key.pem"; }

    /// Each replaces its file in one step (written aside, then renamed over
    /// it), as a renewal tool does; the file gets a new modification time.
    void install(const CertificatePair& pair);
    void install_chain(const CertificatePair& pair);
    void install_key(const CertificatePair& pair);

private:
    std::string path_;
};

/// Writes `content` beside `path` and renames it over `path`.
void replace_file(const std::string& path, std::string_view content);

timespec modification_time(const std::string& path);
void set_modification_time(const std::string& path, timespec time);

}  // namespace support
