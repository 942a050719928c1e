#pragma once

#include <string>
#include <vector>

/// The parsed command line. Texts keep the argument's bytes unchanged.
struct ServerOptions {
    std::string addr;
    long port = 8443;
    long keepalive_timeout = 30;
    std::string cert_path;
    bool disable_ssl = false;
    std::string health = "/health";
    bool cert_restart = false;
    std::string metrics_path;  // empty: no metrics route
    /// Addresses and CIDR ranges, comma-separated, whose clients may read the metrics.
    std::string metrics_allow = "127.0.0.0/8,::1";
    long drain_timeout = 30;  // seconds a SIGTERM waits for peers to leave
    bool reuse_port = false;  // SO_REUSEPORT; a drain then hands new connections over
    std::string cluster;      // redis[s]://[[USER]:PASSWORD@]HOST[:PORT][/DB]; empty: a single node
    // Redis's password, and TLS to it (rediss://); empty: none, the system's CAs.
    std::string cluster_password_file;
    std::string cluster_ca_file;
    std::string cluster_cert_file;
    std::string cluster_key_file;
    std::string node_id;  // empty: "<host name>:<port>"

    // Access and abuse limits; empty or 0: off, as without them.
    std::string allowed_origins;    // comma-separated exact origins, `null` for file pages
    std::string token_secret_file;  // HS256 key for the upgrade's token
    std::string trusted_proxies;    // addresses and CIDR ranges whose X-Forwarded-For is believed
    long max_connections = 0;
    long max_connections_per_ip = 0;
    long max_message_rate = 0;  // messages per second per connection, burst as many
    long max_room_size = 0;
    long max_message_size = 1 << 20;

    // TURN credentials route
    std::string turn_secret_file;
    std::string turn_uris;
    long turn_ttl = 3600;
};

/// Parses argv[1..], then SIMPLE_SERVER_<OPTION> environment variables, then
/// the --config file for what is still unset; prints help or the error and
/// exits on --help or a bad value. `default_cert_path` is the default of --cert-path.
ServerOptions parse_command_line(int argc, char** argv, const std::string& default_cert_path);
