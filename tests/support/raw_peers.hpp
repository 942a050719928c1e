#pragma once

// Registered peers over raw sockets: a few kilobytes each in the test
// process, so that thousands fit, and registered in batches whose steps
// overlap on the server.

#include "support/raw_socket.hpp"
#include "support/raw_ws_client.hpp"

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace support {

/// The server's reply to HELLO, as a frame on the wire.
inline const std::string hello_reply_frame = std::string("\x81\x05", 2) + "HELLO";

/// Registers `count` peers named `prefix`0, `prefix`1, ... in batches of
/// `batch`; `between_batches` runs after each (a test reads the server's
/// output there, so that its console never waits on a full pipe). Throws
/// std::runtime_error naming the peer that was not registered.
inline std::vector<std::unique_ptr<RawSocket>> register_raw_peers(std::uint16_t port, std::size_t count,
                                                                  const std::string& prefix, std::size_t batch,
                                                                  const std::function<void()>& between_batches) {
    std::vector<std::unique_ptr<RawSocket>> peers;
    peers.reserve(count);
    for (std::size_t first = 0; first < count; first += batch) {
        const std::size_t end = std::min(count, first + batch);
        for (std::size_t i = first; i < end; ++i) {
            peers.push_back(std::make_unique<RawSocket>("127.0.0.1", port));
            peers.back()->send(upgrade_request);
        }
        for (std::size_t i = first; i < end; ++i) {
            const std::string head = peers[i]->read_through("\r\n\r\n");
            if (!head.starts_with("HTTP/1.1 101 "))
                throw std::runtime_error("peer " + prefix + std::to_string(i) + " was refused: " + head);
            peers[i]->send(encode(text_frame("HELLO " + prefix + std::to_string(i))));
        }
        for (std::size_t i = first; i < end; ++i) peers[i]->read_through(hello_reply_frame);
        between_batches();
    }
    return peers;
}

/// The resident set of process `pid` in KiB (VmRSS of /proc/PID/status).
inline long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    throw std::runtime_error("no VmRSS in /proc/" + std::to_string(pid) + "/status");
}

}  // namespace support
