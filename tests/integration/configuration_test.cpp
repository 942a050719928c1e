// Where option values come from: the command line, SIMPLE_SERVER_* environment
// variables and a --config file, in that order of precedence, over the real
// binary. The environment is set for the child alone, through env(1).

#include "support/ports.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace support;

// Everything one case feeds the server, in three sources; strings in args, environment and file
// may hold "{PORT}" and "{FILE}", which ConfiguredServer fills in before use.
struct Sources {
    std::vector<std::string> args;           // command line
    std::vector<std::string> environment;    // NAME=VALUE
    // Content goes into the file only when it is not empty, so an empty config file cannot be
    // expressed here.
    std::string file;                        // --config FILE content; empty: no --config
    // Only looked at when file is not empty.
    bool file_named_by_environment = false;  // SIMPLE_SERVER_CONFIG=FILE instead of --config FILE
};

/// Replaces every "{PORT}" by `port` and "FILE" by `file`.
std::string fill_in(std::string text, std::uint16_t port, const std::string& file) {
    // Runs two passes, "{PORT}" first and then "{FILE}". Each pass resumes searching after the
    // inserted text, so a replacement is never scanned again. For example, "x{PORT}y{PORT}" with
    // port 8443 becomes "x8443y8443". Text with no placeholder comes back unchanged.
    for (auto [from, to] : {std::pair<std::string, std::string>{"{PORT}", std::to_string(port)}, {"{FILE}", file}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    // The text is taken by value and edited in place, so the caller's string is left untouched.
    return text;
}

/// Runs the binary with `sources`; the config file lives as long as the object.
class ConfiguredServer {
public:
    // port_ is declared before file_, so it is already set when file_'s name is built from it.
    // Reordering those fields would leave the name using an uninitialised port. Using both the
    // process id and the port keeps concurrent test processes from sharing a file.
    explicit ConfiguredServer(const Sources& sources)
        : port_(free_port()),
          file_(std::filesystem::temp_directory_path() /
                ("simple_server_config_" + std::to_string(::getpid()) + "_" + std::to_string(port_) + ".toml")) {
        // env's "-u" removes these variables from the child. That way, values set in the
        // environment that runs the tests cannot win over the sources a case names.
        std::vector<std::string> argv = {"-u", "SIMPLE_SERVER_ADDR", "-u", "SIMPLE_SERVER_PORT"};
        // env takes NAME=VALUE assignments only before the command, so they go between the "-u"
        // options and the binary. They are filled in, so that "SIMPLE_SERVER_PORT={PORT}" gets the
        // chosen port.
        for (const auto& variable : sources.environment) argv.push_back(fill(variable));
        // From here on, every argument belongs to the server and not to env.
        argv.push_back(simple_server_binary);
        // Arguments are filled in too, so "--port {PORT}" names this object's free port.
        for (const auto& arg : sources.args) argv.push_back(fill(arg));
        // No file is written and no --config is given when the content is empty. Removing the
        // absent path in the destructor then simply returns false.
        if (!sources.file.empty()) {
            // The temporary stream is closed at the end of this statement, so the content is
            // flushed before the process starts below.
            std::ofstream(file_) << fill(sources.file);
            // Position 4 is just after the two "-u NAME" pairs and before the binary, so env reads
            // the assignment as one of its own. Appending it instead would hand it to the server
            // as an argument.
            if (sources.file_named_by_environment)
                argv.insert(argv.begin() + 4, "SIMPLE_SERVER_CONFIG=" + file_.string());
            else
                argv.insert(argv.end(), {"--config", file_.string()});
        }
        // argv holds env's own arguments, with the server binary and its arguments after them, so
        // "/usr/bin/env" is the program that is run.
        process_ = std::make_unique<ServerProcess>(argv, "/usr/bin/env");
    }
    // Removes the config file when the object goes away. Because the test cases create it on the
    // stack, this happens once each case ends.
    ~ConfiguredServer() { std::filesystem::remove(file_); }

    // Used both for the sources and for the expected output, so both refer to the same port and
    // file path.
    std::string fill(const std::string& text) const { return fill_in(text, port_, file_.string()); }
    ServerProcess& process() { return *process_; }

private:
    std::uint16_t port_;
    std::filesystem::path file_;
    std::unique_ptr<ServerProcess> process_;
};

// One row of the precedence table; name is also the test's name suffix.
struct PrecedenceCase {
    const char* name;
    Sources sources;
    std::string second_line;  // the line after "Starting server...", which shows the values taken
};

// Lets GoogleTest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const PrecedenceCase& c, std::ostream* out) { *out << c.name; }

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, CommandLineOverEnvironmentOverFileOverDefault) {
    ConfiguredServer server(GetParam().sources);
    const auto expected = server.fill(GetParam().second_line);
    // Waiting first gives the server time to print. report() explains a time-out.
    ASSERT_TRUE(server.process().wait_for_stdout_line(expected)) << server.process().report();
    // Besides appearing, the line must be exactly the second one, the one right after "Starting
    // server...".
    EXPECT_EQ(server.process().stdout_lines().at(1), expected);
}

// The addresses 127.0.0.1-3 are all loopback, so each source can name its own.
const Sources cli_addr{{"--disable-ssl", "--port", "{PORT}", "--addr", "127.0.0.1"}, {}, ""};
const std::string env_addr = "SIMPLE_SERVER_ADDR=127.0.0.2";
const std::string file_addr = "addr = \"127.0.0.3\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Precedence,
    ::testing::Values(
        PrecedenceCase{"default", {{"--disable-ssl", "--port", "{PORT}"}, {}, ""}, "Listening on https://:{PORT}"},
        PrecedenceCase{
            "file", {{"--disable-ssl", "--port", "{PORT}"}, {}, file_addr}, "Listening on https://127.0.0.3:{PORT}"},
        PrecedenceCase{"environment",
                       {{"--disable-ssl", "--port", "{PORT}"}, {env_addr}, ""},
                       "Listening on https://127.0.0.2:{PORT}"},
        PrecedenceCase{"environment_over_file",
                       {{"--disable-ssl", "--port", "{PORT}"}, {env_addr}, file_addr},
                       "Listening on https://127.0.0.2:{PORT}"},
        PrecedenceCase{
            "command_line_over_file", {cli_addr.args, {}, file_addr}, "Listening on https://127.0.0.1:{PORT}"},
        PrecedenceCase{
            "command_line_over_environment", {cli_addr.args, {env_addr}, ""}, "Listening on https://127.0.0.1:{PORT}"},
        PrecedenceCase{
            "command_line_over_both", {cli_addr.args, {env_addr}, file_addr}, "Listening on https://127.0.0.1:{PORT}"},
        // An unusable value in a source that is overridden is never looked at.
        PrecedenceCase{"bad_environment_under_command_line",
                       {cli_addr.args, {"SIMPLE_SERVER_PORT=abc"}, "port = \"xyz\"\n"},
                       "Listening on https://127.0.0.1:{PORT}"},
        // Every kind of option: integer, flag, and a name with a dash.
        PrecedenceCase{"port_and_flag_from_environment",
                       {{"--addr", "127.0.0.1"}, {"SIMPLE_SERVER_PORT={PORT}", "SIMPLE_SERVER_DISABLE_SSL=true"}, ""},
                       "Listening on https://127.0.0.1:{PORT}"},
        PrecedenceCase{"port_and_flag_from_file",
                       {{"--addr", "127.0.0.1"}, {}, "port = {PORT}\ndisable-ssl = true\n"},
                       "Listening on https://127.0.0.1:{PORT}"},
        PrecedenceCase{"flag_false_in_environment_over_file",
                       {{"--port", "{PORT}", "--cert-path", "/nonexistent"},
                        {"SIMPLE_SERVER_DISABLE_SSL=false"},
                        "disable-ssl = true\n"},
                       "Using TLS with keys in '/nonexistent'"},
        PrecedenceCase{
            "dashed_name_from_environment",
            {{"--port", "{PORT}"}, {"SIMPLE_SERVER_CERT_PATH=/nonexistent/env"}, "cert-path = \"/nonexistent/file\"\n"},
            "Using TLS with keys in '/nonexistent/env'"},
        PrecedenceCase{"dashed_name_from_file",
                       {{"--port", "{PORT}"}, {}, "cert-path = \"/nonexistent/file\"\n"},
                       "Using TLS with keys in '/nonexistent/file'"},
        // The file itself may be named by the environment; its values still
        // come after the environment's.
        PrecedenceCase{"file_named_by_environment",
                       {{"--disable-ssl", "--port", "{PORT}"}, {}, "addr = \"127.0.0.3\"\n", true},
                       "Listening on https://127.0.0.3:{PORT}"},
        PrecedenceCase{"environment_over_file_named_by_environment",
                       {{"--disable-ssl", "--port", "{PORT}"}, {env_addr}, file_addr, true},
                       "Listening on https://127.0.0.2:{PORT}"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the bad-value table: a value that makes the server exit before it starts.
struct BadValueCase {
    const char* name;
    Sources sources;
    std::string error;  // the first line on stderr
};

// As for PrecedenceCase, prints only the name in failure messages.
void PrintTo(const BadValueCase& c, std::ostream* out) { *out << c.name; }

class BadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(BadValue, NamesTheOptionAndWhereTheValueCameFrom) {
    ConfiguredServer server(GetParam().sources);
    // Waits for the process to end, because a bad value must stop startup.
    const auto status = server.process().wait_exit();
    // Only a normal exit with a nonzero code passes. Being killed by a signal, or not exiting,
    // fails and prints the report.
    ASSERT_TRUE(status && !status->signalled && status->value != 0) << server.process().report();
    // Nothing at all on stdout: the error comes before "Starting server...".
    EXPECT_EQ(server.process().stdout_text(), "");
    // Checked first so that the at(0) below cannot throw.
    ASSERT_FALSE(server.process().stderr_lines().empty());
    // Filling in replaces "{FILE}" in the expected message with this object's temporary path.
    EXPECT_EQ(server.process().stderr_lines().at(0), server.fill(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadValue,
    ::testing::Values(
        BadValueCase{"environment",
                     {{"--disable-ssl"}, {"SIMPLE_SERVER_PORT=84x3"}, ""},
                     "Could not convert: --port = 84x3 (from environment variable SIMPLE_SERVER_PORT)"},
        BadValueCase{"file",
                     {{"--disable-ssl"}, {}, "keepalive-timeout = \"soon\"\n"},
                     "Could not convert: --keepalive-timeout = soon (from config file '{FILE}')"},
        BadValueCase{"flag_in_environment",
                     {{"--port", "{PORT}"}, {"SIMPLE_SERVER_DISABLE_SSL=maybe"}, ""},
                     "Could not convert: --disable-ssl = maybe (from environment variable SIMPLE_SERVER_DISABLE_SSL)"},
        BadValueCase{"address_range_in_environment",
                     {{"--disable-ssl"}, {"SIMPLE_SERVER_METRICS_ALLOW=127.0.0.1,10.0.0.0/40"}, ""},
                     "--metrics-allow: invalid address or range '10.0.0.0/40' (from environment variable "
                     "SIMPLE_SERVER_METRICS_ALLOW)"},
        BadValueCase{"address_range_in_file",
                     {{"--disable-ssl"}, {}, "metrics-allow = \"::1,localhost\"\n"},
                     "--metrics-allow: invalid address or range 'localhost' (from config file '{FILE}')"},
        // From the command line the parser's own words, as without the other sources.
        BadValueCase{"command_line",
                     {{"--port", "84x3"}, {"SIMPLE_SERVER_PORT=1"}, "port = 2\n"},
                     "Could not convert: --port = 84x3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block has its own scope, so one server and its file are gone before the next block starts.
TEST(ConfigFile, UnknownKeyOrMissingFileIsAnErrorNamingTheFile) {
    {
        // "prot" is not a known key. The message must name the key together with the file it came
        // from, which is found through fill("{FILE}").
        ConfiguredServer server({{"--disable-ssl", "--port", "{PORT}"}, {}, "prot = 8000\n"});
        const auto status = server.process().wait_exit();
        ASSERT_TRUE(status && !status->signalled && status->value != 0) << server.process().report();
        EXPECT_NE(server.process().stderr_text().find("prot (from config file '" + server.fill("{FILE}") + "')"),
                  std::string::npos)
            << server.process().stderr_text();
    }
    {
        // No env wrapper here: the arguments are passed to the binary, whose --config names a path
        // that does not exist.
        ServerProcess server({"--disable-ssl", "--config", "/nonexistent/simple_server.toml"});
        const auto status = server.wait_exit();
        ASSERT_TRUE(status && !status->signalled && status->value != 0) << server.report();
        EXPECT_NE(server.stderr_text().find("/nonexistent/simple_server.toml"), std::string::npos)
            << server.stderr_text();
    }
    {
        // The same missing path is named through the environment instead. The message then says
        // the value came from SIMPLE_SERVER_CONFIG.
        ServerProcess server(
            {"SIMPLE_SERVER_CONFIG=/nonexistent/simple_server.toml", simple_server_binary, "--disable-ssl"},
            "/usr/bin/env");
        const auto status = server.wait_exit();
        ASSERT_TRUE(status && !status->signalled && status->value != 0) << server.report();
        EXPECT_NE(server.stderr_text().find(
                      "/nonexistent/simple_server.toml was not readable (missing?) (from environment variable "
                      "SIMPLE_SERVER_CONFIG)"),
                  std::string::npos)
            << server.stderr_text();
    }
}

}  // namespace
