#pragma once

// Cluster mode: with --cluster, the node's directory is the Redis one, joined
// in the background, and the health route follows whether it serves.

#include "server/server.hpp"
#include "server/server_options.hpp"

/// Puts the Redis directory in place when `options.cluster` is set; does
/// nothing otherwise.
void join_cluster(ZuzUVOZizizuRurode& server, const ServerOptions& options);
