// Reading the expiry of the server's certificate from its PEM chain file.

#include "security/certificate_expiry.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// The chain holds the two-day leaf followed by a 400-day certificate. A result near two days from
// now therefore shows that the first certificate's notAfter is read, not the latest one or the
// last one in the file.
TEST(CertificateExpiry, IsTheFirstCertificatesNotAfter) {
    support::CertificateDirectory directory;
    const auto leaf = support::make_certificate_pair();  // valid for two days
    // A longer-lived certificate after it, as an intermediate follows the leaf.
    const auto scratch = directory.path() + "/ca";
    // This calls the openssl command line, which must be on PATH. It writes "<dir>/ca.key" and
    // "<dir>/ca.pem", and the test stops unless the command exits with status 0.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 400 "
                           "-subj /CN=ca -keyout '" +
                           scratch + ".key' -out '" + scratch + ".pem' 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream ca(scratch + ".pem");
    std::ostringstream ca_text;
    ca_text << ca.rdbuf();
    // The leaf's PEM text comes first, and the CA's PEM text is appended after it, as in a served
    // chain.
    support::replace_file(directory.chain_file(), leaf.chain + ca_text.str());

    const auto expected = std::chrono::system_clock::now() + 48h;
    const auto not_after = security::certificate_not_after(directory.chain_file());
    // Ten minutes of tolerance covers the time between issuing the leaf and taking now.
    EXPECT_LT(std::chrono::abs(not_after - expected), 10min);
}

TEST(CertificateExpiry, FailureNamesTheFile) {
    support::CertificateDirectory directory;
    support::replace_file(directory.chain_file(), "not a certificate\n");
    // The same check runs for a file that is not PEM and for one that does not exist.
    for (const std::string& path : {directory.chain_file(), directory.path() + "/missing.pem"}) {
        SCOPED_TRACE(path);
        try {
            security::certificate_not_after(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // The message must quote the path in single quotes.
            EXPECT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
