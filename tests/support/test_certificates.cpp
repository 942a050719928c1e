/*
 * Makes certificate pairs by running the openssl command line into a scratch folder. It reads back
 * the certificate, the key and a SHA-256 fingerprint, then removes the folder whether this
 * succeeded or failed. CertificateDirectory owns such a scratch folder so that a pair can be
 * installed as files there. The free helpers replace a file by writing a sibling and renaming it,
 * and read or set a file's modification time.
 */
#include "support/test_certificates.hpp"

#include "support/blocking_io.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

namespace fs = std::filesystem;

std::string make_scratch_directory(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with owner-only permissions.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot create a directory from " + pattern);
    return pattern;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string fingerprint_of_pem(const std::string& pem) {
    // Reads the first PEM certificate from the chain text, and a null result means none parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    if (!certificate) throw std::runtime_error("openssl wrote no readable certificate");
    return detail::sha256_fingerprint(certificate.get());
}

}  // namespace

CertificatePair make_certificate_pair(KeyKind kind) {
    const std::string scratch = make_scratch_directory("simple_server_pair_");
    // EC keys are made in milliseconds, where RSA takes a noticeable moment.
    const std::string key =
        kind == KeyKind::rsa_2048 ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    const std::string command = "openssl req -x509 " + key +
                                " -nodes -days 2"
                                " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
                                " -keyout '" +
                                scratch + "/key.pem' -out '" + scratch + "/cert.pem' 2>'" + scratch + "/errors'";
    const int status = std::system(command.c_str());
    CertificatePair pair;
    // Any throw from here on removes the scratch folder before passing the exception on.
    try {
        if (status != 0)
            throw std::runtime_error("openssl could not make a certificate pair: " + read_file(scratch + "/errors"));
        pair.chain = read_file(scratch + "/cert.pem");
        pair.key = read_file(scratch + "/key.pem");
        pair.fingerprint = fingerprint_of_pem(pair.chain);
    } catch (...) {
        fs::remove_all(scratch);
        throw;
    }
    fs::remove_all(scratch);
    return pair;
}

const char* name_of(KeyKind kind) { return kind == KeyKind::rsa_2048 ? "rsa_2048" : "ecdsa_p256"; }

CertificateDirectory::CertificateDirectory() : path_(make_scratch_directory("simple_server_certs_")) {}

CertificateDirectory::~CertificateDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void CertificateDirectory::install(const CertificatePair& pair) {
    install_chain(pair);
    install_key(pair);
}

void CertificateDirectory::install_chain(const CertificatePair& pair) { replace_file(chain_file(), pair.chain); }

void CertificateDirectory::install_key(const CertificatePair& pair) { replace_file(key_file(), pair.key); }

void replace_file(const std::string& path, std::string_view content) {
    const std::string aside = path + ".new";
    {
        std::ofstream out(aside, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + aside);
    }
    // The content goes to a .new sibling first and is then renamed into place, so a reader sees
    // either the old content or the new, never a half-written file. Renaming within one folder
    // replaces the target in a single step.
    fs::rename(aside, path);
}

timespec modification_time(const std::string& path) {
    // Returns the nanosecond st_mtim, so tests can compare or restore times exactly.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot stat " + path);
    return status.st_mtim;
}

void set_modification_time(const std::string& path, timespec time) {
    // Access and modification time are both set to the same value, and flag 0 follows symlinks.
    const timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot set the times of " + path);
}

}  // namespace support
