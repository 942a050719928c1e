/*
 * Turns argv into a ServerOptions using CLI11: each option is bound to a field, to an environment
 * variable SIMPLE_SERVER_<OPTION>, and to a key of the TOML file named by --config. CLI11 on its
 * own would rank the file above the environment, so EnvironmentFirstConfig drops file keys that
 * the environment also sets, and a --config given only through the environment is passed in as a
 * leading argument. The help formatter puts each default after its text, and the failure message
 * says whether a bad value came from the environment or the file. On --help or any parse error the
 * process exits from inside parse_command_line.
 */
#include "server/server_options.hpp"

#include "access/address_ranges.hpp"
#include "redis/endpoint.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

/// Shows each option's default after its help text; an option without help
/// text shows neither, nor does --config (its help says where values come from).
class DefaultsAfterHelpFormatter : public CLI::Formatter {
public:
    // Flags have a type size of 0 and get no label. Other options get " " plus their type name,
    // e.g. " LIST" for --metrics-allow or " FILE" for --cluster-ca-file.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
        return " " + get_label(option->get_type_name());
    }

    // --cert-path has no help text, so it shows no default either.
    std::string make_option_desc(const CLI::Option* option) const override {
        const std::string& text = option->get_description();
        if (text.empty() || option->get_name() == "--help" || option->get_name() == "--config") return text;
        std::string value = option->get_default_str();
        // A flag captures an empty default and takes no value, so --disable-ssl reads "Disable ssl
        // (default: false)".
        if (value.empty() && option->get_expected_max() == 0) value = "false";  // a flag not given
        return text + " (default: " + value + ")";
    }
};

/// Every entry must parse as an address or CIDR range.
std::string check_address_ranges(const std::string& list) {
    // Follows CLI11's validator rule: an empty string means the value is valid; otherwise the
    // parser's error text becomes the message.
    try {
        access_control::AddressRanges::parse(list);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}

constexpr const char* environment_prefix = "SIMPLE_SERVER_";

/// "--cert-path" -> "SIMPLE_SERVER_CERT_PATH".
std::string environment_name(const std::string& long_name) {
    // Skips the leading dashes, upper-cases the rest and turns '-' into '_', so
    // "--keepalive-timeout" becomes "SIMPLE_SERVER_KEEPALIVE_TIMEOUT".
    std::string name = environment_prefix;
    for (char c : long_name.substr(long_name.find_first_not_of('-')))
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool environment_has(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';  // CLI11 ignores an empty variable too
}

/// CLI11 reads the file before the environment and lets the environment fill
/// only what is still unset, which would put the file above the environment.
/// Dropping the file's entries that the environment sets restores command
/// line > environment > file.
class EnvironmentFirstConfig : public CLI::ConfigTOML {
public:
    // Only top-level keys (empty parents) are matched against the environment; keys inside a TOML
    // table are kept.
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        auto items = CLI::ConfigTOML::from_config(input);
        std::erase_if(items, [](const CLI::ConfigItem& item) {
            return item.parents.empty() && environment_has(environment_name(item.name));
        });
        return items;
    }
};

/// True when `text` names `option` as a whole word ("--port" in
/// "Could not convert: --port = x", not in "--port-range").
bool names_option(const std::string& text, const std::string& option) {
    // Searching again from at + 1 keeps looking past a rejected hit. In "--port-range, --port = x"
    // the first hit is followed by '-' and skipped; the second is followed by a space and matches.
    for (auto at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const auto end = at + option.size();
        if (end == text.size()) return true;
        const unsigned char next = text[end];
        if (!std::isalnum(next) && next != '-' && next != '_') return true;
    }
    return false;
}

// Starts at argv[1] to skip the program name. It matches "--port" and "--port=9000" but not
// "--portx" or "--port-range". It stops at "--" because any argument after that is positional.
bool on_command_line(int argc, char** argv, const std::string& option) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '='))
            return true;
    }
    return false;
}

}  // namespace

ServerOptions parse_command_line(int argc, char** argv, const std::string& default_cert_path) {
    ServerOptions options;
    // Assigned before the option is bound so that the captured default, and therefore the help
    // text, shows this path.
    options.cert_path = default_cert_path;

    // With argc == 0 there is no argv[0], so a fixed program name is used for the help.
    CLI::App app{"WebRTC signalling server", argc > 0 ? argv[0] : "simple_server"};
    app.formatter(std::make_shared<DefaultsAfterHelpFormatter>());
    app.option_defaults()->always_capture_default();
    // Only the options in this array get an environment variable at 335. --config is not in it;
    // its variable is read by hand at 349.
    CLI::Option* const settable[] = {
        app.add_option("--addr", options.addr, "Address to listen on (default: all interfaces, both ipv4 and ipv6)"),
        app.add_option("--port", options.port, "Port to listen on"),
        app.add_option("--keepalive-timeout", options.keepalive_timeout, "Timeout for keepalive (in seconds)"),
        app.add_option("--cert-path", options.cert_path),
        app.add_flag("--disable-ssl", options.disable_ssl, "Disable ssl"),
        app.add_option("--health", options.health, "Health check route"),
        app.add_flag("--restart-on-cert-change", options.cert_restart,
                     "Automatically restart if the SSL certificate changes"),
        app.add_option("--metrics-path", options.metrics_path,
                       "HTTP path of the Prometheus metrics; empty turns them off"),
        app.add_option("--metrics-allow", options.metrics_allow,
                       "Addresses and CIDR ranges allowed to read the metrics, comma-separated")
            ->check(CLI::Validator(check_address_ranges, ""))
            ->type_name("LIST"),
        app.add_option("--drain-timeout", options.drain_timeout,
                       "Seconds a SIGTERM waits for connected peers to leave before closing them"),
        app.add_flag("--reuse-port", options.reuse_port,
                     "Set SO_REUSEPORT on the listening sockets, so that other processes can listen on the same "
                     "port; a drain then closes the listener instead of refusing new connections"),
        app.add_option("--cluster", options.cluster,
                       "Serve as one node of a cluster sharing ids, sessions and rooms through this Redis "
                       "(redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], rediss://... for TLS; default: a single node)")
            ->check([](const std::string& url) {
                // Same convention as check_address_ranges: an empty string accepts the URL, and
                // the parser's message rejects it.
                try {
                    redis::parse_url(url);
                    return std::string();
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());  // the password masked
                }
            }),
        app.add_option("--cluster-password-file", options.cluster_password_file,
                       "File holding the password for Redis, kept off the command line (a trailing line end is "
                       "not part of it); not with a password in the Redis address")
            ->type_name("FILE"),
        app.add_option("--cluster-ca-file", options.cluster_ca_file,
                       "CA certificates (PEM) that Redis's certificate must chain to, with rediss:// (empty: the "
                       "system's)")
            ->type_name("FILE"),
        app.add_option("--cluster-cert-file", options.cluster_cert_file,
                       "Client certificate chain (PEM) for a Redis that asks for one, with rediss://")
            ->type_name("FILE"),
        app.add_option("--cluster-key-file", options.cluster_key_file, "Private key (PEM) of the client certificate")
            ->type_name("FILE"),
        app.add_option("--node-id", options.node_id,
                       "This node's name in the cluster (default: the host name and port, HOST:PORT)")
            ->check([](const std::string& name) {
                // An empty name is refused, and so is any name holding a space, tab, CR or LF.
                const bool blank = name.empty() || name.find_first_of(" \t\r\n") != std::string::npos;
                return blank ? std::string("a node id is one word") : std::string();
            }),
        app.add_option("--allowed-origins", options.allowed_origins,
                       "Comma-separated origins whose pages may connect (exact, `null` for file pages); "
                       "others get 403, requests without Origin pass (empty: any origin)"),
        app.add_option("--token-secret-file", options.token_secret_file,
                       "File holding the HS256 key (at least 32 bytes); when set, every connection needs a JWT "
                       "in ?token= or Authorization: Bearer, else 401 (empty: no tokens)"),
        app.add_option("--trusted-proxies", options.trusted_proxies,
                       "Comma-separated addresses and CIDR ranges of reverse proxies whose X-Forwarded-For "
                       "names the client (empty: the header is ignored)"),
        app.add_option("--max-connections", options.max_connections,
                       "Open connections at most; more get 503 (0: unlimited)")
            ->check(CLI::NonNegativeNumber),
        app.add_option("--max-connections-per-ip", options.max_connections_per_ip,
                       "Open connections per client address at most; more get 429 (0: unlimited)")
            ->check(CLI::NonNegativeNumber),
        app.add_option("--max-message-rate", options.max_message_rate,
                       "Messages per second per connection, with a burst as large; a faster peer is closed "
                       "with 1008 (0: unlimited)")
            ->check(CLI::Range(0L, 1000000000L)),
        app.add_option("--max-room-size", options.max_room_size,
                       "Members per room at most; ROOM into a full room is refused (0: unlimited)")
            ->check(CLI::NonNegativeNumber),
        app.add_option("--max-message-size", options.max_message_size,
                       "Largest message in bytes; a larger one closes the connection with 1009")
            ->check(CLI::PositiveNumber),
        app.add_option("--turn-secret-file", options.turn_secret_file,
                       "File holding the TURN server's shared secret (use-auth-secret); when set, GET "
                       "/turn-credentials gives short-lived TURN credentials (empty: no such route)"),
        app.add_option("--turn-uris", options.turn_uris,
                       "Comma-separated TURN/STUN URIs handed out with the credentials"),
        app.add_option("--turn-ttl", options.turn_ttl, "Lifetime of TURN credentials (in seconds)")
            ->check(CLI::PositiveNumber),
    };
    for (CLI::Option* option : settable) option->envname(environment_name(option->get_name()));

    app.config_formatter(std::make_shared<EnvironmentFirstConfig>());
    app.allow_config_extras(CLI::config_extras_mode::error);  // a misspelt key is an error, not a silent default
    // The empty default means no file is read unless --config is given, or SIMPLE_SERVER_CONFIG is
    // set.
    app.set_config("--config", "",
                   "Read options from this TOML file (key = value, keys named as the long options); "
                   "every option can also be set by an environment variable SIMPLE_SERVER_<OPTION> "
                   "(e.g. SIMPLE_SERVER_CERT_PATH, SIMPLE_SERVER_CONFIG); the command line wins over the "
                   "environment, which wins over the file")
        ->type_name("FILE");

    // CLI11 reads the file before it looks at the environment, so a file
    // named by the environment is passed as if given first on the command line.
    const std::string config_variable = environment_name("--config");
    // An empty SIMPLE_SERVER_CONFIG counts as unset. A --config on the command line beats the
    // variable, so the variable is then not injected.
    const bool config_from_environment = environment_has(config_variable) && !on_command_line(argc, argv, "--config");

    // A bad value that came from the environment or the file says so; one
    // from the command line is reported as the parser words it.
    app.failure_message(
        [argc, argv, config_from_environment, config_variable](const CLI::App* parser, const CLI::Error& e) {
            // The simple message begins with e.what(), which is why the origin is inserted at
            // strlen(e.what()). The result looks like "Could not convert: --port = x (from
            // environment variable SIMPLE_SERVER_PORT)".
            std::string message = CLI::FailureMessage::simple(parser, e);
            const CLI::Option* config = parser->get_config_ptr();
            const std::string config_file = config && config->count() > 0 ? config->as<std::string>() : std::string();
            std::string origin;
            // A ConfigError, such as an unknown key refused by allow_config_extras, can only come
            // from the file.
            if (dynamic_cast<const CLI::ConfigError*>(&e) != nullptr) {
                origin = "config file '" + config_file + "'";
            } else if (dynamic_cast<const CLI::FileError*>(&e) != nullptr && config_from_environment) {
                origin = "environment variable " + config_variable;
            } else {
                // The first option whose name appears as a whole word in the error and that was
                // not on the command line is credited to the environment if its variable is set,
                // otherwise to the file. This follows the same precedence as the parse.
                for (const CLI::Option* option : parser->get_options()) {
                    const std::string& name = option->get_name();
                    if (option == config || !names_option(e.what(), name) || on_command_line(argc, argv, name))
                        continue;
                    if (environment_has(option->get_envname()))
                        origin = "environment variable " + option->get_envname();
                    else if (!config_file.empty())
                        origin = "config file '" + config_file + "'";
                    // The loop stops at the first named option even when no origin was found; the
                    // message is then left as the parser words it.
                    break;
                }
            }
            if (!origin.empty()) message.insert(std::strlen(e.what()), " (from " + origin + ")");
            return message;
        });

    try {
        if (config_from_environment) {
            std::vector<std::string> args(argv + 1, argv + argc);
            args.insert(args.begin(), {"--config", std::getenv(config_variable.c_str())});
            // Once reversed, the injected pair sits at the back, which is the end CLI11 consumes
            // first.
            std::reverse(args.begin(), args.end());  // CLI11 takes them last first
            app.parse(args);
        } else {
            app.parse(argc, argv);
        }
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error, with the failure message above, and returns the
        // exit status: 0 for --help, non-zero for an error.
        std::exit(app.exit(e));
    }
    return options;
}
