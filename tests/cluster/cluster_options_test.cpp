// Bad cluster options stop the start of the real binary: every malformed
// address, a password file that is missing, empty or unreadable, a TLS file
// that is missing or not PEM, and options that contradict each other. Each
// ends with a non-zero status, nothing on standard output, and a message on
// standard error that names the option and the reason, never the password.

#include "support/server_process.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace support;

// The password written into the cases' addresses and into the password file. Every case's literal
// "S3cr3t-pw" must equal this value, because the test's last check looks for exactly this text in
// standard error.
constexpr const char* secret = "S3cr3t-pw";

/// The files a case may name; made once for all cases.
struct Files {
    // One CA issues two certificates. Only the key of "other" is written, so the
    // key_of_another_certificate case can pair a valid key with a certificate it does not belong
    // to.
    Files() {
        TestCa ca;
        const auto issued = ca.issue("node", {});
        const auto other = ca.issue("other", {});
        ca_file = folder.write("ca.pem", ca.certificate());
        cert_file = folder.write("node.pem", issued.certificate);
        key_file = folder.write("node.key", issued.key);
        other_key_file = folder.write("other.key", other.key);
        text_file = folder.write("notes.txt", "not PEM at all");
        empty_file = folder.write("empty.password", "\r");  // with write()'s line feed: a line end only
        password_file = folder.write("redis.password", secret);
        // The missing path is never written, so reading it fails with "No such file or directory".
        // The directory entry is the folder itself, which a file read rejects with "Is a
        // directory".
        missing_file = (folder.path() / "missing").string();
        directory = folder.path().string();
    }
    // The folder is declared after the constructor but is still built before the constructor body
    // runs, as members are. The body's writes therefore land in an existing folder.
    TempFolder folder{"cluster-options"};
    std::string ca_file, cert_file, key_file, other_key_file, text_file, empty_file, password_file, missing_file,
        directory;
};

// The function-local static is built on the first call and kept until the process exits. All cases
// in the run share one set of files and one CA.
Files& files() {
    static Files made;
    return made;
}

/// A case's argument, or a part of a message, with the names that stand
/// for the files above replaced by their paths.
std::string resolve(const std::string& arg) {
    // The names are fixed tokens that a case writes in place of paths. The paths are known only
    // once the temporary folder exists.
    Files& f = files();
    const std::pair<const char*, const std::string*> names[] = {
        {"CA", &f.ca_file},
        {"CERT", &f.cert_file},
        {"KEY", &f.key_file},
        {"OTHER_KEY", &f.other_key_file},
        {"TEXT", &f.text_file},
        {"EMPTY", &f.empty_file},
        {"PASSWORD", &f.password_file},
        {"MISSING", &f.missing_file},
        {"DIRECTORY", &f.directory},
    };
    std::string text = arg;
    for (const auto& [name, path] : names) {
        if (text == name) return *path;
        // Within a message the name stands quoted.
        const std::string quoted = "'" + std::string(name) + "'";
        // The quotes keep 'KEY' from matching inside 'OTHER_KEY', because a quote sits before
        // OTHER. The next search starts past the inserted path plus its two quotes, so a path that
        // holds the quoted name is not replaced again.
        for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + path->size() + 2))
            text.replace(at, quoted.size(), "'" + *path + "'");
    }
    return text;
}

// One rejected start: its name in gtest, the arguments after resolve, the parts standard error
// must contain (also resolved), and an optional value for the cluster environment variable.
struct BadOptions {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> said;           // each in standard error
    const char* cluster_variable = nullptr;  // SIMPLE_SERVER_CLUSTER while it starts
};

// Makes gtest show a failing case by its name rather than by the struct's bytes.
void PrintTo(const BadOptions& c, std::ostream* out) { *out << c.name; }

class RejectedClusterOptions : public testing::TestWithParam<BadOptions> {};

TEST_P(RejectedClusterOptions, StopTheStartNamingTheOptionAndWhy) {
    // The base arguments every case shares. The case's own arguments are appended after them, with
    // file names resolved.
    std::vector<std::string> args = {"--disable-ssl", "--addr", "127.0.0.1", "--port", "0"};
    for (const auto& arg : GetParam().args) args.push_back(resolve(arg));
    // The variable is set just before the process starts, so the child inherits it. It is unset
    // right after, so no later case starts with it.
    if (GetParam().cluster_variable) ::setenv("SIMPLE_SERVER_CLUSTER", GetParam().cluster_variable, 1);
    ServerProcess server(args);
    ::unsetenv("SIMPLE_SERVER_CLUSTER");
    const auto status = server.wait_exit();
    // An empty result means the process did not exit, which is read as the options being accepted.
    ASSERT_TRUE(status) << "the server accepted the options";
    // The start must end by a normal exit with a non-zero status, not by a signal.
    EXPECT_FALSE(status->signalled) << *status;
    EXPECT_NE(status->value, 0);
    EXPECT_EQ(server.stdout_text(), "");
    const std::string errors = server.stderr_text();
    // Each expected part is resolved, so messages that quote a file name are matched against the
    // real path.
    for (const auto& part : GetParam().said) EXPECT_NE(errors.find(resolve(part)), std::string::npos) << errors;
    // The password must not appear even though the address or the file held it. Messages show the
    // address with *** in its place.
    EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
}

// The prefix ends at the opening quote. Cases append the address as it should be echoed, with the
// password masked.
const std::string bad_address = "--cluster: invalid Redis address '";

// Every case's password literal must match secret for the masking checks to mean anything.
// password_twice also expects the echoed address with the default port 6379 and database 0 filled
// in. The lambda turns each case's name into gtest's test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedClusterOptions,
    testing::Values(
        // Every malformed form of the address, the password masked in each.
        BadOptions{
            "scheme", {"--cluster", "http://u:S3cr3t-pw@h:1"}, {bad_address + "http://u:***@h:1': expected redis://"}},
        BadOptions{"no_host",
                   {"--cluster", "redis://u:S3cr3t-pw@:6379"},
                   {bad_address + "redis://u:***@:6379': the host is empty"}},
        BadOptions{"port_zero", {"--cluster", "redis://h:0"}, {"the port is not a number from 1 to 65535"}},
        BadOptions{"port_too_large", {"--cluster", "rediss://h:65536"}, {"the port is not a number from 1 to 65535"}},
        BadOptions{"port_not_a_number",
                   {"--cluster", "redis://u:S3cr3t-pw@h:x/1"},
                   {bad_address + "redis://u:***@h:x/1': the port"}},
        BadOptions{"empty_port", {"--cluster", "redis://h:"}, {"the port is not a number from 1 to 65535"}},
        BadOptions{"database_not_a_number", {"--cluster", "redis://h:6379/x"}, {"the database is not a number"}},
        BadOptions{"negative_database", {"--cluster", "redis://h/-1"}, {"the database is not a number"}},
        BadOptions{"ipv6_without_brackets", {"--cluster", "redis://::1:6379"}, {"an IPv6 address needs brackets"}},
        BadOptions{"unclosed_bracket", {"--cluster", "redis://[::1:6379"}, {"unclosed '['"}},
        BadOptions{
            "junk_after_bracket", {"--cluster", "redis://[::1]6379"}, {"expected ':' and a port after the address"}},
        BadOptions{"empty_password", {"--cluster", "redis://u:@h"}, {"the password after ':' is empty"}},
        BadOptions{"nothing_before_at", {"--cluster", "redis://@h"}, {"nothing before '@'"}},
        BadOptions{"bad_escape_in_password",
                   {"--cluster", "redis://u:S3cr3t-pw%zz@h"},
                   {"the password has a '%' that is not followed by two hex digits"}},
        BadOptions{"bad_escape_in_user",
                   {"--cluster", "redis://u%4:S3cr3t-pw@h"},
                   {"the user has a '%' that is not followed by two hex digits"}},
        // The environment's value is checked as the command line's.
        BadOptions{"from_the_environment",
                   {},
                   {bad_address + "redis://u:***@h:0'", "(from environment variable SIMPLE_SERVER_CLUSTER)"},
                   "redis://u:S3cr3t-pw@h:0"},
        // The password file.
        BadOptions{"password_file_missing",
                   {"--cluster", "redis://h", "--cluster-password-file", "MISSING"},
                   {"--cluster-password-file: cannot read 'MISSING': No such file or directory"}},
        BadOptions{"password_file_unreadable",
                   {"--cluster", "redis://h", "--cluster-password-file", "DIRECTORY"},
                   {"--cluster-password-file: cannot read 'DIRECTORY': Is a directory"}},
        BadOptions{"password_file_empty",
                   {"--cluster", "redis://h", "--cluster-password-file", "EMPTY"},
                   {"--cluster-password-file: 'EMPTY' holds no password"}},
        BadOptions{"password_twice",
                   {"--cluster", "redis://u:S3cr3t-pw@h", "--cluster-password-file", "PASSWORD"},
                   {"--cluster-password-file: --cluster gives a password too (redis://u:***@h:6379/0)"}},
        BadOptions{
            "user_without_password", {"--cluster", "redis://alice@h"}, {"--cluster: user 'alice' has no password"}},
        BadOptions{"password_file_without_cluster",
                   {"--cluster-password-file", "PASSWORD"},
                   {"--cluster-password-file: needs --cluster"}},
        // TLS files.
        BadOptions{"ca_file_not_pem",
                   {"--cluster", "rediss://h", "--cluster-ca-file", "TEXT"},
                   {"--cluster-ca-file: cannot load CA file 'TEXT': ", "(expected PEM certificates)"}},
        BadOptions{"ca_file_missing",
                   {"--cluster", "rediss://h", "--cluster-ca-file", "MISSING"},
                   {"--cluster-ca-file: cannot read CA file 'MISSING': No such file or directory"}},
        BadOptions{"cert_file_not_pem",
                   {"--cluster", "rediss://h", "--cluster-cert-file", "TEXT", "--cluster-key-file", "KEY"},
                   {"--cluster-cert-file: cannot load certificate file 'TEXT': "}},
        BadOptions{"key_file_not_pem",
                   {"--cluster", "rediss://h", "--cluster-cert-file", "CERT", "--cluster-key-file", "TEXT"},
                   {"--cluster-key-file: cannot load key file 'TEXT': "}},
        BadOptions{"key_of_another_certificate",
                   {"--cluster", "rediss://h", "--cluster-cert-file", "CERT", "--cluster-key-file", "OTHER_KEY"},
                   {"--cluster-key-file: the key in 'OTHER_KEY' is not the certificate's"}},
        BadOptions{"cert_without_key",
                   {"--cluster", "rediss://h", "--cluster-cert-file", "CERT"},
                   {"--cluster-cert-file: needs --cluster-cert-file and --cluster-key-file together"}},
        BadOptions{"tls_file_with_a_plain_address",
                   {"--cluster", "redis://h", "--cluster-ca-file", "CA"},
                   {"--cluster-ca-file: applies to rediss:// only, and --cluster gives h:6379"}},
        BadOptions{"tls_file_without_cluster",
                   {"--cluster-key-file", "KEY"},
                   {"--cluster-key-file: needs --cluster with a rediss:// address"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
