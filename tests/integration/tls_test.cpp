// TLS with real certificate files: a verifying client gets in, the server
// presents exactly the pair it was given, and missing or broken files end
// the start with status 1 and a report that names the file.

#include "support/ports.hpp"
#include "support/server_process.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace support;

std::unique_ptr<ServerProcess> start_tls(const CertificateDirectory& certs, std::string addr = "127.0.0.1") {
    ServerConfig config;
    config.tls = true;
    config.addr = std::move(addr);
    config.extra_args = {"--cert-path", certs.path()};
    return ServerProcess::start_listening(config);
}

// The server loads an ECDSA pair (what generate_cert.sh writes) and an RSA
// pair alike.
class TlsWithKey : public testing::TestWithParam<KeyKind> {};

// The pair is installed before the server starts, because a server whose files are missing or
// broken exits at start (see BrokenFiles) instead of serving.
TEST_P(TlsWithKey, VerifyingClientRegistersAndIsServedTheGivenCertificate) {
    CertificateDirectory certs;
    const CertificatePair pair = make_certificate_pair(GetParam());
    certs.install(pair);
    auto server = start_tls(certs, "localhost");

    EXPECT_EQ(server->stdout_lines().at(1), "Using TLS with keys in '" + certs.path() + "'");
    // The certificate names localhost, 127.0.0.1 and ::1; each is checked as the client reaches it.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        // Failures inside the loop are tagged with the host that was being checked.
        SCOPED_TRACE(host);
        // The client trusts only the installed chain file, so this connects only if the server's
        // certificate verifies against it for this host name; a failure throws, as in the refusal
        // test below.
        auto client = WsClient::connect_verified(host, server->port(), certs.chain_file());
        // The fingerprint match shows the server presents exactly the pair it was given, not
        // merely some certificate that happens to verify.
        EXPECT_EQ(client->server_certificate_fingerprint(), pair.fingerprint);
        client->send_text("HELLO peer-" + std::string(host));
        EXPECT_EQ(client->recv_text(), "HELLO");
        // Each connection is closed before the next host is tried.
        client->close();
    }
    // No client certificate is asked for, and a client that checks nothing gets in alike.
    auto unverified = WsClient::connect("127.0.0.1", server->port(), "/", true);
    // The fourth connect argument selects TLS; this client is given no trust file at all.
    unverified->send_text("HELLO unverified");
    EXPECT_EQ(unverified->recv_text(), "HELLO");
}

// Test names take the key kind from name_of, so each generated test shows which key type failed.
INSTANTIATE_TEST_SUITE_P(Keys, TlsWithKey, testing::Values(KeyKind::ecdsa_p256, KeyKind::rsa_2048),
                         [](const testing::TestParamInfo<KeyKind>& info) { return std::string(name_of(info.param)); });

// The two directories hold independently made pairs, so the client's trust file matches nothing
// the server presents.
TEST(Tls, ClientTrustingAnotherCertificateRefusesTheServer) {
    CertificateDirectory certs, stranger;
    certs.install(make_certificate_pair());
    stranger.install(make_certificate_pair());
    auto server = start_tls(certs);
    // connect_verified reports the failed verification by throwing std::runtime_error.
    EXPECT_THROW(WsClient::connect_verified("127.0.0.1", server->port(), stranger.chain_file()), std::runtime_error);
    // A plain WebSocket client on the TLS port gets no service either.
    EXPECT_THROW(WsClient::connect("127.0.0.1", server->port(), "/", false, 3s), std::runtime_error);
}

// One way the certificate directory can be wrong, with the outcome it must produce: either the
// not-found line, or a report on standard error naming the file and containing the reason.
struct BrokenFilesCase {
    const char* name;
    std::function<void(CertificateDirectory&)> prepare;
    bool not_found;            // the not-found line and nothing on standard error
    std::string report_names;  // "chain" or "key": the file the report must name
    std::string reason;        // part of the report
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const BrokenFilesCase& c, std::ostream* out) { *out << c.name; }

class BrokenFiles : public testing::TestWithParam<BrokenFilesCase> {};

TEST_P(BrokenFiles, StartEndsWithStatusOneAndSaysWhy) {
    const BrokenFilesCase& c = GetParam();
    CertificateDirectory certs;
    c.prepare(certs);
    // Built directly rather than through start_with or start_listening, because this server is
    // expected to exit instead of listening; free_port supplies the port number.
    ServerProcess server({"--addr", "127.0.0.1", "--port", std::to_string(free_port()), "--cert-path", certs.path()});
    // ASSERT, so the output checks below run only once the process has ended and its output is
    // complete.
    ASSERT_EQ(server.wait_exit(), ExitStatus::exited(1));

    // The whole standard output is compared, so any extra or reordered line fails the case.
    std::vector<std::string> expected = {"Starting server...", "Using TLS with keys in '" + certs.path() + "'"};
    if (c.not_found) expected.push_back("Certificates not found, did you run generate_cert.sh?");
    EXPECT_EQ(server.stdout_lines(), expected);
    // The last byte must be a newline, so no console line is left cut short.
    EXPECT_EQ(server.stdout_text().back(), '\n') << "every console line is flushed whole";

    const std::string errors = server.stderr_text();
    if (c.not_found) {
        EXPECT_EQ(errors, "");
    } else {
        // The path named by report_names must appear between single quotes somewhere in the
        // standard error text.
        const std::string file = c.report_names == "chain" ? certs.chain_file() : certs.key_file();
        EXPECT_NE(errors.find("'" + file + "'"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    }
}

// unlink returns 0 on success; on failure the assertion reports the path.
void remove_file(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << path; }

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenFiles,
    testing::Values(BrokenFilesCase{"EmptyDirectory", [](CertificateDirectory&) {}, true, "", ""},
                    BrokenFilesCase{"KeyMissing",
                                    [](CertificateDirectory& d) {
                                        d.install(make_certificate_pair());
                                        // Only the chain is left; that still counts as not found,
                                        // with nothing on standard error.
                                        remove_file(d.key_file());
                                    },
                                    true, "", ""},
                    BrokenFilesCase{"ChainIsADanglingLink",
                                    [](CertificateDirectory& d) {
                                        d.install(make_certificate_pair());
                                        remove_file(d.chain_file());
                                        // The chain path now exists only as a symlink to a file
                                        // that does not exist, and it still counts as not found.
                                        std::filesystem::create_symlink(d.path() + "/gone.pem", d.chain_file());
                                    },
                                    true, "", ""},
                    BrokenFilesCase{"KeyMissingAndChainBroken",
                                    [](CertificateDirectory& d) { replace_file(d.chain_file(), "garbage\n"); }, true,
                                    "", ""},
                    BrokenFilesCase{"ChainIsNoPem",
                                    [](CertificateDirectory& d) {
                                        d.install(make_certificate_pair());
                                        // The chain file holds no PEM markers at all.
                                        replace_file(d.chain_file(), "not a certificate\n");
                                    },
                                    false, "chain", "no PEM block"},
                    BrokenFilesCase{"ChainIsCorruptPem",
                                    [](CertificateDirectory& d) {
                                        d.install(make_certificate_pair());
                                        // The markers are present, but the body between them does
                                        // not decode to a certificate.
                                        replace_file(d.chain_file(),
                                                     "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
                                    },
                                    false, "chain", "cannot load certificate chain"},
                    BrokenFilesCase{"KeyIsUnreadable",
                                    [](CertificateDirectory& d) {
                                        d.install(make_certificate_pair());
                                        // A directory: opened fine, unreadable even for root.
                                        remove_file(d.key_file());
                                        // A directory now stands at the key path, so reading it
                                        // fails with the system's "Is a directory" message.
                                        std::filesystem::create_directory(d.key_file());
                                    },
                                    false, "key", "Is a directory"},
                    BrokenFilesCase{"KeyOfAnotherPair",
                                    [](CertificateDirectory& d) {
                                        d.install_chain(make_certificate_pair());
                                        // The chain and the key come from two separately made
                                        // pairs, so the key does not match the certificate.
                                        d.install_key(make_certificate_pair());
                                    },
                                    false, "key", "mismatch"},
                    BrokenFilesCase{"KeyIsEncrypted",
                                    [](CertificateDirectory& d) {
                                        const CertificatePair pair = make_certificate_pair();
                                        d.install(pair);
                                        // openssl rewrites the key encrypted with AES-256 under a
                                        // passphrase into a .enc file, and mv then puts it back at
                                        // the key path; the server is given no passphrase.
                                        const std::string command = "openssl pkey -in '" + d.key_file() +
                                                                    "' -aes256 -passout pass:secret -out '" +
                                                                    d.key_file() + ".enc' && mv '" + d.key_file() +
                                                                    ".enc' '" + d.key_file() + "'";
                                        // std::system returns 0 only if both commands in the &&
                                        // chain succeed.
                                        ASSERT_EQ(std::system(command.c_str()), 0);
                                    },
                                    false, "key", "encrypted"}),
    [](const testing::TestParamInfo<BrokenFilesCase>& info) { return std::string(info.param.name); });

}  // namespace
