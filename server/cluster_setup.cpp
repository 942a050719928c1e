/*
 * Turns the cluster options into a running Redis directory. The endpoint comes from
 * cluster_endpoint, and the node name comes from the node id option or, failing that, from
 * host:port. The directory is handed to the signalling layer, and its run() coroutine is spawned
 * detached on the server's loop.
 */
#include "server/cluster_setup.hpp"

#include "server/cluster_endpoint.hpp"
#include "signalling/redis_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <array>
#include <memory>
#include <string>

namespace {

// Falls back to "node" when gethostname fails or gives an empty name. The last byte is never
// written, so a truncated name stays terminated. For example, host "edge1" and port 8443 give
// "edge1:8443".
std::string default_node_id(long port) {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    std::string name = host[0] ? host.data() : "node";
    return name + ":" + std::to_string(port);
}

}  // namespace

void join_cluster(ZuzUVOZizizuRurode& server, const ServerOptions& options) {
    std::optional<redis::Endpoint> endpoint = cluster_endpoint(options);
    // Without the cluster option there is no endpoint, and nothing on the server is changed.
    if (!endpoint) return;
    signalling::RedisDirectory::Settings settings;
    settings.endpoint = std::move(*endpoint);
    settings.node = options.node_id.empty() ? default_node_id(options.port) : options.node_id;
    auto directory = std::make_unique<signalling::RedisDirectory>(server.loop.executor(), std::move(settings));
    // The reference is taken before ownership moves into the signalling layer. The health lambda
    // captures it, so it stays valid only while that layer holds the directory.
    signalling::RedisDirectory& node = *directory;
    server.health.serving = [&node] { return node.serving(); };
    server.signalling.use_directory(std::move(directory));
    // Until it has joined, registrations are refused and the health route says 503.
    boost::asio::co_spawn(server.loop.executor(), node.run(), boost::asio::detached);
}
