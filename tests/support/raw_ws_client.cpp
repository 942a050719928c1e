/*
 * Encodes and decodes WebSocket frames by hand and runs a WebSocket client over Boost.Asio, either
 * on plain TCP or over TLS. connect() runs the TCP connect, then the TLS handshake, then the
 * upgrade request, each bounded by one shared deadline. read_more() keeps at most one read pending
 * and appends what arrives to inbox_. take_frame() then cuts whole frames off the front of inbox_,
 * and read_frame(), read_message() and read_to_end() are built on it. read_message() puts control
 * frames aside in controls_ and joins data frames into messages. reset() and probe_reset() work on
 * the TCP socket directly, around TLS.
 */
#include "support/raw_ws_client.hpp"

#include "support/blocking_io.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <stdexcept>
#include <thread>
#include <utility>

namespace support {

using detail::Clock;
using detail::StepPtr;
using detail::StepResult;
namespace net = detail::net;
using detail::tcp;

Frame text_frame(std::string payload, bool fin) { return Frame{opcode::text, std::move(payload), fin}; }

Frame continuation_frame(std::string payload, bool fin) { return Frame{opcode::continuation, std::move(payload), fin}; }

Frame ping_frame(std::string payload) { return Frame{opcode::ping, std::move(payload)}; }

// The code is written big-endian and the reason follows it. For example, 1000 = 0x03E8 gives the
// bytes 0x03 0xE8.
Frame close_frame(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += reason;
    return Frame{opcode::close, std::move(payload)};
}

std::string encode(const Frame& frame, std::uint32_t key) {
    std::string bytes;
    // FIN is the top bit, the three rsv bits sit in bits 4–6 and the opcode fills the low nibble.
    // A final text frame therefore starts with 0x81.
    bytes += static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv & 0x7) << 4 | (frame.opcode & 0xF));
    const char mask_bit = frame.masked ? '\x80' : '\0';
    const std::size_t size = frame.payload.size();
    // Payloads under 126 bytes keep their length in 7 bits. Up to 65535 bytes, the marker 126 is
    // followed by 2 length bytes, and anything larger uses 127 followed by 8 bytes. For example,
    // 300 gives 126, then 0x01 0x2C.
    if (size < 126) {
        bytes += static_cast<char>(mask_bit | size);
    } else if (size <= 0xFFFF) {
        bytes += static_cast<char>(mask_bit | 126);
        for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>(size >> shift & 0xFF);
    } else {
        bytes += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(size >> shift & 0xFF);
    }
    if (!frame.masked) return bytes + frame.payload;
    // The key is split into four bytes, most significant first. Payload byte i is XORed with
    // mask[i % 4].
    const std::array<char, 4> mask = {static_cast<char>(key >> 24), static_cast<char>(key >> 16 & 0xFF),
                                      static_cast<char>(key >> 8 & 0xFF), static_cast<char>(key & 0xFF)};
    bytes.append(mask.data(), mask.size());
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    return bytes;
}

std::string encode(const std::vector<Frame>& frames) {
    std::string bytes;
    std::uint32_t key = 0x1A2B3C4D;
    // The key is advanced before each use, so the first frame already uses the start value plus
    // 0x01010101 and each later frame gets a different mask.
    for (const Frame& frame : frames) bytes += encode(frame, key += 0x01010101);
    return bytes;
}

// Returns nullopt and leaves `bytes` untouched until a whole frame has arrived. Only a complete
// frame is erased from the front.
std::optional<Frame> take_frame(std::string& bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    Frame frame;
    frame.fin = byte(0) & 0x80;
    frame.rsv = byte(0) >> 4 & 0x7;
    frame.opcode = byte(0) & 0xF;
    frame.masked = byte(1) & 0x80;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extended) return std::nullopt;
    if (extended) {
        length = 0;
        // Extended lengths are big-endian.
        for (std::size_t i = 0; i < extended; ++i) length = length << 8 | byte(at + i);
        at += extended;
    }
    std::array<unsigned char, 4> mask{};
    if (frame.masked) {
        if (bytes.size() < at + 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(at + i);
        at += 4;
    }
    // Comparing against the bytes left avoids adding `at` to a 64-bit length that could overflow.
    // The earlier checks make sure at <= bytes.size().
    if (bytes.size() - at < length) return std::nullopt;
    frame.payload = bytes.substr(at, length);
    if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    bytes.erase(0, at + length);
    return frame;
}

// A close frame with fewer than two payload bytes carries no code.
std::optional<std::uint16_t> close_code_of(const Frame& close) {
    if (close.payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(close.payload[0]) << 8 |
                                      static_cast<unsigned char>(close.payload[1]));
}

struct RawWsClient::Io {
    net::io_context ioc;
    net::ssl::stream<tcp::socket> stream{ioc, detail::client_tls_context()};
    tcp::socket& socket() { return stream.next_layer(); }

    // One read at a time, kept pending across calls: a read abandoned at a
    // time limit would leave a TLS stream in an unknown state.
    std::array<char, 65536> chunk{};
    // The pending read's result. It is reset only once its bytes have been taken, so a read left
    // pending at a deadline is picked up by the next call.
    std::shared_ptr<StepResult> read;
    std::size_t read_size = 0;
    bool tls_ended = false;  // close_notify came: the rest is read from the socket
};

namespace {

/// Runs `start(handler)` to completion before `deadline`; throws naming `what` otherwise.
template <class Start>
void run_step(net::io_context& ioc, const std::string& what, Clock::time_point deadline, Start&& start) {
    auto step = std::make_shared<StepResult>();
    start(detail::record_into(step));
    if (!detail::run_until(
            ioc, [&] { return step->done; }, deadline))
        throw std::runtime_error(what + ": no answer within the time limit");
    if (step->ec) throw std::runtime_error(what + ": " + step->ec.message());
}

const std::string upgrade_head_end = "\r\n\r\n";

}  // namespace

std::unique_ptr<RawWsClient> RawWsClient::connect(const std::string& host, std::uint16_t port, bool tls,
                                                  const std::string& path, std::chrono::milliseconds timeout) {
    auto io = std::make_unique<Io>();
    // Connect, handshake and reading the upgrade reply share this one deadline. The write of the
    // request gets a fresh `timeout` of its own.
    const auto deadline = detail::deadline_after(timeout);
    const std::string where = detail::host_and_port(host, port);
    const auto endpoints = detail::resolve(io->ioc, host, port);
    run_step(io->ioc, "cannot connect to " + where, deadline,
             [&](auto handler) { net::async_connect(io->socket(), endpoints, handler); });
    if (tls)
        run_step(io->ioc, "TLS handshake with " + where + " failed", deadline,
                 [&](auto handler) { io->stream.async_handshake(net::ssl::stream_base::client, handler); });
    std::unique_ptr<RawWsClient> client(new RawWsClient(std::move(io), tls));

    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + where +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    client->write(request, timeout);
    std::size_t end_of_head;
    // Reads until the blank line that ends the reply head. Bytes after it, such as a frame sent
    // right after the 101, stay in inbox_ once the head is erased below.
    while ((end_of_head = client->inbox_.find(upgrade_head_end)) == std::string::npos)
        if (!client->read_more(deadline))
            throw std::runtime_error("opening handshake with " + where + ": no complete answer; got '" +
                                     client->inbox_ + "'");
    const std::string head = client->inbox_.substr(0, end_of_head);
    if (!head.starts_with("HTTP/1.1 101 "))
        throw std::runtime_error("opening handshake with " + where + " refused: " + head);
    client->inbox_.erase(0, end_of_head + upgrade_head_end.size());
    return client;
}

// local_ stays unset when the local endpoint cannot be read.
RawWsClient::RawWsClient(std::unique_ptr<Io> io, bool tls) : io_(std::move(io)), tls_(tls) {
    boost::system::error_code ec;
    const auto endpoint = io_->socket().local_endpoint(ec);
    if (!ec) local_ = detail::to_endpoint(endpoint);
}

// Closing cancels any pending read. detail::poll then gives its handler, which holds a reference
// to *io_, a chance to run before io_ is destroyed.
RawWsClient::~RawWsClient() {
    boost::system::error_code ignored;
    io_->socket().close(ignored);
    detail::poll(io_->ioc);
}

void RawWsClient::write(std::string_view bytes, std::chrono::milliseconds timeout) {
    const auto buffer = net::buffer(bytes.data(), bytes.size());
    run_step(io_->ioc, "cannot write " + std::to_string(bytes.size()) + " bytes", detail::deadline_after(timeout),
             [&](auto handler) {
                 // With TLS the bytes go through the stream and are encrypted. Without it they go
                 // to the socket as they are.
                 if (tls_)
                     net::async_write(io_->stream, buffer, handler);
                 else
                     net::async_write(io_->socket(), buffer, handler);
             });
}

bool RawWsClient::read_more(Clock::time_point deadline) {
    if (ended_) return false;
    Io& io = *io_;
    // A new read starts only when none is pending. A read left over from a call that ran out of
    // time is waited on again instead of being started twice.
    if (!io.read) {
        io.read = std::make_shared<StepResult>();
        auto handler = [step = io.read, &io](boost::system::error_code ec, std::size_t n) {
            step->done = true;
            step->ec = ec;
            io.read_size = n;
        };
        const auto buffer = net::buffer(io.chunk);
        // After the server's close_notify, reads go to the bare socket, so that its TCP end or
        // reset is still seen.
        if (tls_ && !io.tls_ended)
            io.stream.async_read_some(buffer, handler);
        else
            io.socket().async_read_some(buffer, handler);
    }
    const auto read = io.read;
    // At the deadline the read stays pending in io.read and false is returned.
    if (!detail::run_until(
            io.ioc, [&] { return read->done; }, deadline))
        return false;
    io.read.reset();
    // Bytes are appended even when the read also reports an error.
    inbox_.append(io.chunk.data(), io.read_size);
    if (!read->ec) return true;
    // This state is not final, so true is returned and the caller reads again.
    if (tls_ && !io.tls_ended && read->ec == net::error::eof) {
        // The server's close_notify; its TCP end is still to come.
        io.tls_ended = true;
        return true;
    }
    ended_ = true;
    // reset_ tells a reset apart from an orderly end. Either way ended_ makes every later call
    // return false.
    reset_ = read->ec == net::error::connection_reset;
    return false;
}

std::optional<Frame> RawWsClient::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    for (;;) {
        // Frames already buffered are returned before any more is read.
        if (auto frame = take_frame(inbox_)) return frame;
        if (!read_more(deadline)) return std::nullopt;
    }
}

std::optional<Received> RawWsClient::read_message(std::chrono::milliseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    Received message;
    bool started = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With no time left, a frame already in inbox_ can still be taken.
        auto frame = read_frame(std::max(left, std::chrono::milliseconds(0)));
        if (!frame) return std::nullopt;
        // Control opcodes (close, ping, pong) are set aside in controls_ and are not part of the
        // message.
        if (frame->opcode >= opcode::close) {
            controls_.push_back(std::move(*frame));
            continue;
        }
        // Only the first frame decides whether the message is binary. Continuation frames only add
        // their payload.
        if (!started) message.binary = frame->opcode == opcode::binary;
        started = true;
        message.data += frame->payload;
        if (frame->fin) return message;
    }
}

std::optional<std::vector<Frame>> RawWsClient::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    while (read_more(deadline)) {}
    if (!ended_) return std::nullopt;  // what came stays for later reads
    std::vector<Frame> frames;
    while (auto frame = take_frame(inbox_)) frames.push_back(std::move(*frame));
    return frames;
}

bool RawWsClient::ended() {
    // Whatever has arrived, without waiting for more.
    while (read_more(Clock::now() + std::chrono::milliseconds(1))) {}
    return ended_;
}

bool RawWsClient::probe_reset(std::chrono::milliseconds timeout) {
    const auto deadline = detail::deadline_after(timeout);
    Io& io = *io_;
    static const char byte = 0;
    // Once the server's TCP end has been read, a reset shows only to the next
    // write (reads keep giving the end), so write until one fails.
    for (;;) {
        boost::system::error_code ec;
        // One zero byte goes straight to the TCP socket, around any TLS layer.
        io.socket().write_some(net::buffer(&byte, 1), ec);
        // Only a reset or a broken pipe counts as a reset. Any other write error gives false.
        if (ec) return ec == net::error::connection_reset || ec == net::error::broken_pipe;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RawWsClient::reset() {
    boost::system::error_code ignored;
    // Lingering on with a zero time makes close() send a reset instead of an orderly end.
    io_->socket().set_option(net::socket_base::linger(true, 0), ignored);
    io_->socket().close(ignored);
    detail::poll(io_->ioc);
    // ended_ is set so that later reads return false without touching the closed socket.
    ended_ = true;
}

}  // namespace support
