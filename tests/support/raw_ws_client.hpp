#pragma once

// A WebSocket client that writes its own frames, for tests of what a
// well-behaved client never sends: reserved bits, odd fragmentations, undefined
// close codes, several frames in one write, and a peer that stops reading or
// resets mid-frame. Past the opening handshake it neither answers pings nor
// closes by itself: every byte on the wire is the test's.
//
// Asio stays in the .cpp file: this header is cheap to include.

#include "support/ws_client.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

namespace opcode {
inline constexpr unsigned continuation = 0x0;
inline constexpr unsigned text = 0x1;
inline constexpr unsigned binary = 0x2;
inline constexpr unsigned close = 0x8;
inline constexpr unsigned ping = 0x9;
inline constexpr unsigned pong = 0xA;
}  // namespace opcode

/// One frame as written or read, reserved bits and all.
struct Frame {
    unsigned opcode = opcode::text;
    std::string payload;
    bool fin = true;
    unsigned rsv = 0;    // the reserved bits: RSV1 = 4, RSV2 = 2, RSV3 = 1
    bool masked = true;  // a client's frames must be
};

Frame text_frame(std::string payload, bool fin = true);
Frame continuation_frame(std::string payload, bool fin = true);
Frame ping_frame(std::string payload = {});
/// A Close carrying `code` (any 16-bit value, defined or not) and `reason`.
Frame close_frame(std::uint16_t code, std::string_view reason = {});

/// The bytes of `frame`; its payload masked with `key` when it is masked.
std::string encode(const Frame& frame, std::uint32_t key = 0x1A2B3C4D);
/// Several frames back to back, for one write.
std::string encode(const std::vector<Frame>& frames);

/// Takes the first whole frame off `bytes` (unmasking it); nullopt while
/// `bytes` holds only part of one.
std::optional<Frame> take_frame(std::string& bytes);

/// The code a Close frame carries; nullopt when its payload is empty.
std::optional<std::uint16_t> close_code_of(const Frame& close);

class RawWsClient {
public:
    /// Connects (TCP, TLS when `tls`) and makes the opening handshake on
    /// `path`. TLS does not verify the server. Throws std::runtime_error
    /// naming the step that failed.
    static std::unique_ptr<RawWsClient> connect(const std::string& host, std::uint16_t port, bool tls = false,
                                                const std::string& path = "/",
                                                std::chrono::milliseconds timeout = default_timeout);

    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    /// Writes `bytes` in one write (one TLS record with TLS). Throws
    /// std::runtime_error on failure or time-out.
    void write(std::string_view bytes, std::chrono::milliseconds timeout = default_timeout);
    void write(const std::vector<Frame>& frames) { write(encode(frames)); }

    /// The next frame from the server; nullopt when `timeout` passes or the
    /// connection ends first.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = default_timeout);

    /// The next data message, put together from its frames; control frames
    /// on the way are kept for controls_read(). nullopt as for read_frame()
    /// (the frames of a message cut short by the time limit are lost).
    std::optional<Received> read_message(std::chrono::milliseconds timeout = default_timeout);

    /// Control frames read_message() passed over, in order.
    const std::vector<Frame>& controls_read() const { return controls_; }

    /// Reads until the server ends the connection (a TCP end or a reset;
    /// with TLS, its close_notify counts only once the TCP end follows).
    /// Gives the frames not read yet; nullopt when `timeout` passes first
    /// (they then stay for later reads).
    std::optional<std::vector<Frame>> read_to_end(std::chrono::milliseconds timeout = default_timeout);

    /// True once the server has ended the connection; reads what is there
    /// without waiting.
    bool ended();

    /// True once the connection ended with a reset rather than a TCP end.
    bool was_reset() const { return reset_; }

    /// After the server's TCP end: writes single bytes straight onto the TCP
    /// connection (under TLS too) and tells whether they are answered with a
    /// reset, which shows that the server's socket is closed (a socket still
    /// open takes them).
    bool probe_reset(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    /// Ends the connection with a TCP reset.
    void reset();

    const Endpoint& local_endpoint() const { return local_; }

private:
    struct Io;
    explicit RawWsClient(std::unique_ptr<Io> io, bool tls);

    /// Reads once more from the connection; false at `deadline` or its end.
    bool read_more(std::chrono::steady_clock::time_point deadline);

    std::unique_ptr<Io> io_;
    bool tls_;
    std::string inbox_;  // bytes read, not yet taken as frames
    std::vector<Frame> controls_;
    bool ended_ = false;
    bool reset_ = false;
    Endpoint local_;
};

}  // namespace support
