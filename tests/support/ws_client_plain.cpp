/*
 * Makes the plain-TCP client: a Beast client over PlainStream is opened with any extra upgrade
 * headers, and only then handed back as a WsClient.
 */
#include "support/beast_ws_client.hpp"

namespace support::detail {

std::unique_ptr<WsClient> connect_plain(const std::string& host, std::uint16_t port, const std::string& path,
                                        std::chrono::milliseconds timeout,
                                        const std::vector<std::pair<std::string, std::string>>& headers) {
    auto client = std::make_unique<BeastWsClient<PlainStream>>();
    client->open(host, port, path, timeout, headers);
    return client;
}

}  // namespace support::detail
