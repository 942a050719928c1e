#pragma once

// Internal to the support library: one factory per transport, each in its own
// translation unit so the two Beast instantiations build in parallel.

#include "support/ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace support::detail {

std::unique_ptr<WsClient> connect_plain(const std::string& host, std::uint16_t port, const std::string& path,
                                        std::chrono::milliseconds timeout,
                                        const std::vector<std::pair<std::string, std::string>>& headers = {});
std::unique_ptr<WsClient> connect_tls_verified(const std::string& host, std::uint16_t port,
                                               const std::string& trusted_certificate, const std::string& path,
                                               std::chrono::milliseconds timeout);
std::unique_ptr<WsClient> connect_tls(const std::string& host, std::uint16_t port, const std::string& path,
                                      std::chrono::milliseconds timeout);
std::unique_ptr<WsClient> connect_tls_verified(const std::string& host, std::uint16_t port,
                                               const std::string& trusted_certificate, const std::string& path,
                                               std::chrono::milliseconds timeout);

}  // namespace support::detail
