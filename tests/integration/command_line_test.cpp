// The command line and start-up of the real binary: help, rejected
// arguments, start-up lines, bind failures and SIGINT.

#include "support/ports.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace support;

// Each run of white space becomes one space, and leading white space is dropped. For example, "
// --port\n\t  8443" becomes "--port 8443". A trailing run still leaves one space.
std::string collapse_whitespace(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!result.empty() && result.back() != ' ') result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

// Each byte goes through unsigned char so that bytes above 127 never reach tolower as negative
// values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One option as --help must show it. The table below lists the options in the order they must
// appear.
struct HelpEntry {
    std::string option;
    std::string help;           // empty: the option has no help text
    std::string default_value;  // looked for after the help text; empty: not checked
};

// Options that share a prefix, such as --cluster and --cluster-password-file, are both listed. The
// search below has to tell them apart.
const std::vector<HelpEntry> help_entries = {
    {"--addr", "Address to listen on (default: all interfaces, both ipv4 and ipv6)", ""},
    {"--port", "Port to listen on", "8443"},
    {"--keepalive-timeout", "Timeout for keepalive (in seconds)", "30"},
    {"--cert-path", "", ""},
    {"--disable-ssl", "Disable ssl", "false"},
    {"--health", "Health check route", "/health"},
    {"--restart-on-cert-change", "Automatically restart if the SSL certificate changes", "false"},
    {"--metrics-path", "HTTP path of the Prometheus metrics; empty turns them off", ""},
    {"--metrics-allow", "Addresses and CIDR ranges allowed to read the metrics, comma-separated", "127.0.0.0/8,::1"},
    {"--drain-timeout", "Seconds a SIGTERM waits for connected peers to leave before closing them", "30"},
    {"--cluster",
     "Serve as one node of a cluster sharing ids, sessions and rooms through this Redis "
     "(redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], rediss://... for TLS; default: a single node)",
     ""},
    {"--cluster-password-file", "File holding the password for Redis, kept off the command line", ""},
    {"--cluster-ca-file", "CA certificates (PEM) that Redis's certificate must chain to, with rediss://", ""},
    {"--cluster-cert-file", "Client certificate chain (PEM) for a Redis that asks for one, with rediss://", ""},
    {"--cluster-key-file", "Private key (PEM) of the client certificate", ""},
    {"--node-id", "This node's name in the cluster (default: the host name and port, HOST:PORT)", ""},
    {"--allowed-origins", "Comma-separated origins whose pages may connect", ""},
    {"--token-secret-file", "File holding the HS256 key (at least 32 bytes)", ""},
    {"--trusted-proxies", "Comma-separated addresses and CIDR ranges of reverse proxies", ""},
    {"--max-connections", "Open connections at most; more get 503 (0: unlimited)", "0"},
    {"--max-connections-per-ip", "Open connections per client address at most; more get 429", "0"},
    {"--max-message-rate", "Messages per second per connection, with a burst as large", "0"},
    {"--max-room-size", "Members per room at most", "0"},
    {"--max-message-size", "Largest message in bytes", "1048576"},
    {"--turn-secret-file", "File holding the TURN server's shared secret", ""},
    {"--turn-uris", "Comma-separated TURN/STUN URIs handed out with the credentials", ""},
    {"--turn-ttl", "Lifetime of TURN credentials (in seconds)", "3600"},
};

TEST(CommandLine, HelpListsEveryOptionInOrderWithHelpTextThenDefault) {
    ServerProcess server({"--help"});
    ASSERT_EQ(server.wait_exit(), ExitStatus::exited(0));
    // Wrapping and alignment are the parser's affair: compare with runs of
    // white space collapsed.
    const auto help = collapse_whitespace(server.stdout_text());

    // Each option's entry runs from its name to the next option's name. The
    // last occurrence is taken in case a usage line names options too.
    std::vector<std::size_t> positions;
    for (const auto& entry : help_entries) {
        // The trailing space keeps a name from matching the start of a longer one. For example,
        // "--max-connections " is not found inside "--max-connections-per-ip". rfind takes the
        // last occurrence.
        const auto at = help.rfind(entry.option + " ");  // not the start of a longer option
        ASSERT_NE(at, std::string::npos) << entry.option << " missing from the help:\n" << help;
        if (!positions.empty()) {
            // Each option must appear after the one before it, so the table's order is the help's
            // order.
            ASSERT_GT(at, positions.back()) << entry.option << " out of order in the help:\n" << help;
        }
        positions.push_back(at);
    }
    // This end position lets the last option's section run to the end of the help text.
    positions.push_back(help.size());

    // The real binary's directory is the default certificate path. It is used below to show that
    // --cert-path prints no default.
    const auto executable_dir = std::filesystem::canonical(simple_server_binary).parent_path().string();
    for (std::size_t i = 0; i < help_entries.size(); ++i) {
        const auto& entry = help_entries[i];
        // This is the text from this option's name up to the next option's name, or to the end for
        // the last option.
        const auto text = help.substr(positions[i], positions[i + 1] - positions[i]);
        SCOPED_TRACE("help entry: " + text);
        // A section without help text must contain no other option's help, so it has not swallowed
        // a neighbour. It must also not contain the executable's directory, which would be a
        // printed default.
        if (entry.help.empty()) {
            // No help text, so no default either: not even the executable's directory.
            for (const auto& other : help_entries) {
                if (!other.help.empty()) {
                    EXPECT_EQ(text.find(other.help), std::string::npos);
                }
            }
            EXPECT_EQ(text.find(executable_dir), std::string::npos);
            continue;
        }
        const auto help_at = text.find(entry.help);
        ASSERT_NE(help_at, std::string::npos);
        if (!entry.default_value.empty()) {
            // The default is looked for only after the help text, in a lowercased copy of the same
            // length. The table's lowercase defaults, such as "false", then match however the
            // parser capitalises them.
            EXPECT_NE(lower(text).find(entry.default_value, help_at + entry.help.size()), std::string::npos)
                << "default " << entry.default_value << " should follow the help text";
        }
    }
}

// name labels the instance, and args are appended to an otherwise valid command line.
struct RejectedCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" stands for a free port
};

// This makes googletest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

class RejectedCommandLine : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedCommandLine, EndsWithErrorOnStderrAndNothingOnStdout) {
    // The rest of the command line is valid, so that only the case is wrong.
    std::vector<std::string> args = {"--disable-ssl", "--addr", "127.0.0.1"};
    // Each "PORT" gets a fresh free port, so a port clash can never be the reason for the refusal.
    for (const auto& arg : GetParam().args) args.push_back(arg == "PORT" ? std::to_string(free_port()) : arg);
    ServerProcess server(args);

    const auto status = server.wait_exit();
    // A status must be present. The message treats its absence as the server having stayed up with
    // the command line.
    ASSERT_TRUE(status) << "the server accepted the command line";
    // The server must exit with a non-zero code rather than die by a signal. It must also write
    // nothing on stdout and something on stderr.
    EXPECT_FALSE(status->signalled) << *status;
    EXPECT_NE(status->value, 0);
    EXPECT_EQ(server.stdout_text(), "");
    EXPECT_NE(server.stderr_text(), "");
}

// The last argument gives each instance the case's name as its test name.
INSTANTIATE_TEST_SUITE_P(Cases, RejectedCommandLine,
                         ::testing::Values(RejectedCase{"port_not_an_integer", {"--port", "84x3"}},
                                           RejectedCase{"port_without_value", {"--port"}},
                                           RejectedCase{"keepalive_not_an_integer",
                                                        {"--port", "PORT", "--keepalive-timeout", "abc"}},
                                           RejectedCase{"undeclared_option", {"--port", "PORT", "--no-such-option"}},
                                           RejectedCase{"positional_argument", {"--port", "PORT", "extra"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartUp, PrintsStartingThenListeningAndAcceptsOnTheAddress) {
    auto server = ServerProcess::start_listening();
    const auto listening = "Listening on https://127.0.0.1:" + std::to_string(server->port());
    // The order of the start-up lines is checked, line by line, before any connection is made.
    EXPECT_EQ(server->next_stdout_line(), "Starting server...");
    EXPECT_EQ(server->next_stdout_line(), listening);

    auto client = WsClient::connect("127.0.0.1", server->port());
    // The connection line names the client's own local endpoint in its logged form.
    EXPECT_EQ(server->next_stdout_line(), "Connected to " + client->local_endpoint().logged_form());
    // No TLS line anywhere with --disable-ssl.
    EXPECT_EQ(server->stdout_lines().size(), 3u);
}

TEST(StartUp, WithoutAddressListensOnAllInterfacesOfBothFamilies) {
    ServerConfig config;
    // With no address, --addr is left off the command line.
    config.addr = std::nullopt;
    auto server = ServerProcess::start_listening(config);
    EXPECT_EQ(server->stdout_lines().at(1), "Listening on https://:" + std::to_string(server->port()));

    // Both the IPv4 and the IPv6 loopback addresses must reach the same port.
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto client = WsClient::connect(host, server->port());
        EXPECT_TRUE(server->wait_for_stdout_line("Connected to " + client->local_endpoint().logged_form()));
    }
}

// The parameter is the --addr value, or nullopt to leave --addr off.
class PortInUse : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(PortInUse, PrintsBothLinesThenEndsWithStatusOne) {
    // The held port stays bound during the test, so the server's bind fails.
    PortHolder held;
    std::vector<std::string> args = {"--disable-ssl", "--port", std::to_string(held.port())};
    if (GetParam()) args.insert(args.end(), {"--addr", *GetParam()});
    ServerProcess server(args);

    EXPECT_EQ(server.wait_exit(), ExitStatus::exited(1));
    // The listening line comes before the bind, so both lines appear even though the bind fails.
    // With no address, the host part is empty.
    const std::vector<std::string> expected = {
        "Starting server...",
        "Listening on https://" + GetParam().value_or("") + ":" + std::to_string(held.port()),
    };
    EXPECT_EQ(server.stdout_lines(), expected);
    EXPECT_NE(server.stderr_text().find("Address already in use"), std::string::npos)
        << "the bind failure should be reported";
}

INSTANTIATE_TEST_SUITE_P(Addresses, PortInUse, ::testing::Values(std::optional<std::string>("127.0.0.1"), std::nullopt),
                         [](const auto& info) { return std::string(info.param ? "loopback" : "all_interfaces"); });

TEST(Signals, SigintEndsWithStatusOneAndAReport) {
    auto server = ServerProcess::start_listening();
    // With a connection open, so the loop is busy with more than the acceptor.
    auto client = WsClient::connect("127.0.0.1", server->port());
    // The connection must be logged before the signal is sent.
    ASSERT_TRUE(server->wait_for_stdout_line(starts_with("Connected to ")));

    // The listener's own records are on stderr already; the report comes after them.
    const auto records = server->stderr_text().size();
    server->send_signal(SIGINT);
    // The process must exit with status 1, not die by the signal.
    EXPECT_EQ(server->wait_exit(), ExitStatus::exited(1));
    EXPECT_NE(server->stderr_text().substr(records), "");
}

struct AcceptedCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, StartsListening) {
    // start_listening() throws, with the output, when the line or the socket never comes.
    ServerConfig config;
    // These arguments are added to the default configuration.
    config.extra_args = GetParam().args;
    auto server = ServerProcess::start_listening(config);
    EXPECT_TRUE(server->running());
}

// An empty health path and a zero keepalive are edge values that must still start. The last case
// gives every option that takes a value.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedCommandLine,
                         ::testing::Values(AcceptedCase{"empty_health_path", {"--health", ""}},
                                           AcceptedCase{"zero_keepalive", {"--keepalive-timeout", "0"}},
                                           AcceptedCase{"every_valued_option",
                                                        {"--keepalive-timeout", "5", "--health", "/status",
                                                         "--cert-path", "/nonexistent"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The default certificate directory is that of the executable file itself,
// found through /proc/self/exe, even when started through a symbolic link;
// a directory name that is not UTF-8 keeps its bytes and is quoted with
// surrogate escapes.
TEST(StartUp, DefaultCertificateDirectoryIsTheRealExecutablesDirectory) {
    namespace fs = std::filesystem;
    // The canonical path resolves symbolic links, so it is the directory the server should find
    // through /proc/self/exe.
    const fs::path binary = fs::canonical(simple_server_binary);
    // The process id in the name keeps parallel runs from sharing the scratch directory.
    const fs::path scratch = fs::temp_directory_path() / ("simple_server_link_" + std::to_string(::getpid()));
    // The byte 0xE9 on its own is not valid UTF-8.
    const fs::path odd_dir = scratch / "caf\xe9";  // Latin-1 byte, not UTF-8
    fs::create_directories(odd_dir);
    const fs::path link = scratch / "linked_server";
    fs::create_symlink(binary, link);

    {
        // This run starts through the symbolic link with neither --cert-path nor --disable-ssl, so
        // TLS uses the default directory. Only the exit status and the first lines are checked.
        ServerProcess server({"--port", std::to_string(free_port())}, link.string());
        EXPECT_EQ(server.wait_exit(), ExitStatus::exited(1));
        const auto lines = server.stdout_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Starting server...");
        // The target's directory must be printed, not the scratch directory where the link sits.
        EXPECT_EQ(lines[1], "Using TLS with keys in '" + binary.parent_path().string() + "'");
    }
    {
        ServerProcess server({"--port", std::to_string(free_port()), "--cert-path", odd_dir.string()});
        EXPECT_EQ(server.wait_exit(), ExitStatus::exited(1));
        const auto lines = server.stdout_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "Using TLS with keys in '" + scratch.string() + "/caf\\udce9'");
        EXPECT_EQ(lines[2], "Certificates not found, did you run generate_cert.sh?");
    }
    // This removes the link and the odd directory together with the scratch directory.
    fs::remove_all(scratch);
}
