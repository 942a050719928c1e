#include "support/beast_ws_client.hpp"

namespace support::detail {

std::unique_ptr<WsClient> connect_plain(const std::string& host, std::uint16_t port, const std::string& path,
                                        std::chrono::milliseconds timeout) {
    auto client = std::make_unique<BeastWsClient<PlainStream>>();
    client->open(host, port, path, timeout);
    return client;
}

}  // namespace support::detail
