#pragma once

// From the cluster options to the Redis endpoint a node connects to: the
// --cluster address, its password (from the address or a file), and the
// TLS files of rediss://.

#include "redis/endpoint.hpp"
#include "server/server_options.hpp"

#include <optional>

/// None without --cluster. Throws std::invalid_argument naming the option
/// and what is wrong: a password file that is missing, unreadable or empty,
/// a password given twice, a user without one, a TLS file that OpenSSL
/// cannot load, TLS options without rediss://, a cluster option without
/// --cluster. The message never holds the password.
std::optional<redis::Endpoint> cluster_endpoint(const ServerOptions& options);
