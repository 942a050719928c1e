/*
 * A small client-side WebSocket that runs over plain TCP or over TLS. connect opens the TCP
 * connection, runs the TLS handshake when there is a TLS context, then performs the HTTP upgrade
 * and keeps any bytes that arrived just after the response. Outgoing frames are masked and
 * appended to outgoing_ by queue_frame, and flush writes them out in batches with only one writer
 * at a time. Incoming bytes collect in in_ between in_begin_ and in_end_; fill reads more, and
 * next_buffered parses whole frames, joins fragments, queues pongs for pings and throws
 * Disconnected on a close frame. Callers call next_buffered until it returns nothing, then fill.
 */
#include "bench/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bench {

namespace http = boost::beast::http;
using asio::use_awaitable;

namespace {

constexpr std::uint8_t op_continuation = 0x0;
constexpr std::uint8_t op_text = 0x1;
constexpr std::uint8_t op_binary = 0x2;
constexpr std::uint8_t op_close = 0x8;
constexpr std::uint8_t op_ping = 0x9;

// Every read offers at least min_read_space free bytes; a buffer never starts smaller than
// initial_read_buffer.
constexpr std::size_t initial_read_buffer = 4096;
constexpr std::size_t min_read_space = 2048;

// Advances state in place. A state of zero would stay zero.
std::uint64_t next_random(std::uint64_t& state) {
    // xorshift64*: masks need not be secret here, only varied.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

// XORs byte i with key[i % 4], so the same call both masks and unmasks. The 8-byte pattern is the
// key twice over, and 8 is a multiple of 4, so the word loop and the byte tail both line up with
// absolute offsets. memcpy keeps the word access legal at any alignment.
void apply_mask(char* data, std::size_t size, const unsigned char key[4]) {
    unsigned char pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
    std::uint64_t word_mask;
    std::memcpy(&word_mask, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= word_mask;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

}  // namespace

// The mask seed mixes in the clock and this object's address, so clients created together draw
// different masks.
WsClient::WsClient(asio::any_io_executor executor, asio::ssl::context* tls)
    : socket_(std::move(executor)),
      tls_(tls ? std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tls) : nullptr),
      mask_state_(0x9E3779B97F4A7C15ULL ^
                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  reinterpret_cast<std::uintptr_t>(this)) {}

awaitable<void> WsClient::connect(const tcp::endpoint& endpoint, const std::string& target) {
    const std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    if (auto [ec] = co_await socket_.async_connect(endpoint, asio::as_tuple(use_awaitable)); ec)
        throw Disconnected("cannot connect to " + where + ": " + ec.message());
    // Small frames leave at once instead of waiting for TCP to coalesce them.
    socket_.set_option(tcp::no_delay(true));
    if (tls_) {
        if (auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
            ec)
            throw Disconnected("TLS handshake with " + where + " failed: " + ec.message());
        // upgrade is a template, so the same code speaks over the TLS stream or the raw socket.
        co_await upgrade(*tls_, where, target);
    } else {
        co_await upgrade(socket_, where, target);
    }
}

template <class Stream>
awaitable<void> WsClient::upgrade(Stream& stream, const std::string& where, const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, where);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    // The key only has to be well formed; no server under test checks more.
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    co_await http::async_write(stream, request, use_awaitable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Reads only the response header. buffer may already hold bytes beyond it.
    co_await http::async_read_header(stream, buffer, parser, use_awaitable);
    if (parser.get().result() != http::status::switching_protocols)
        throw Disconnected("upgrade of '" + target + "' refused with HTTP " +
                           std::to_string(parser.get().result_int()));

    // Frames the server sent right after its answer arrived with it.
    const auto rest = buffer.data();
    // For example, 100 leftover bytes give 4096, and 5000 give 7048, leaving at least
    // min_read_space behind them.
    in_.resize(std::max(initial_read_buffer, rest.size() + min_read_space));
    std::memcpy(in_.data(), rest.data(), rest.size());
    in_begin_ = 0;
    in_end_ = rest.size();
}

// Always sets FIN and the mask bit, since client frames must be masked. A length under 126 fits in
// 7 bits, one up to 65535 takes 16 bits, and anything larger takes 64. A 200-byte payload gives
// 0x80|126, 0x00, 0xC8, then the 4-byte key: 8 header bytes.
void WsClient::queue_frame(std::uint8_t opcode, std::string_view payload) {
    unsigned char header[14];
    std::size_t n = 0;
    header[n++] = static_cast<unsigned char>(0x80 | opcode);
    const std::uint64_t size = payload.size();
    if (size < 126) {
        header[n++] = static_cast<unsigned char>(0x80 | size);
    } else if (size <= 0xFFFF) {
        header[n++] = 0x80 | 126;
        header[n++] = static_cast<unsigned char>(size >> 8);
        header[n++] = static_cast<unsigned char>(size);
    } else {
        header[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) header[n++] = static_cast<unsigned char>(size >> shift);
    }
    const std::uint32_t key_word = static_cast<std::uint32_t>(next_random(mask_state_) >> 16);
    unsigned char key[4];
    std::memcpy(key, &key_word, 4);
    std::memcpy(header + n, key, 4);
    n += 4;

    outgoing_.append(reinterpret_cast<const char*>(header), n);
    // The payload is masked in place once appended. The pointer is taken after the append because
    // appending may reallocate.
    const std::size_t at = outgoing_.size();
    outgoing_.append(payload);
    apply_mask(outgoing_.data() + at, payload.size(), key);
}

void WsClient::queue_text(std::string_view payload) { queue_frame(op_text, payload); }

awaitable<void> WsClient::flush() {
    // Only one writer runs at a time. A second caller returns at once, and its frames still go out
    // because the running loop re-checks outgoing_. Swapping lets frames queued during a write
    // collect in the now-empty outgoing_.
    if (write_running_ || outgoing_.empty()) co_return;
    write_running_ = true;
    try {
        while (!outgoing_.empty()) {
            writing_.swap(outgoing_);
            if (tls_)
                co_await asio::async_write(*tls_, asio::buffer(writing_), use_awaitable);
            else
                co_await asio::async_write(socket_, asio::buffer(writing_), use_awaitable);
            writing_.clear();
        }
    } catch (const boost::system::system_error& e) {
        write_running_ = false;
        // Marking the client closed makes the next fill throw as well.
        closed_ = true;
        throw Disconnected(std::string("write failed: ") + e.what());
    }
    write_running_ = false;
}

awaitable<void> WsClient::send_text(std::string_view payload) {
    queue_text(payload);
    co_await flush();
}

std::optional<std::string_view> WsClient::next_buffered() {
    for (;;) {
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_begin_);
        const std::size_t available = in_end_ - in_begin_;
        // A partial header means the caller must fill first.
        if (available < 2) return std::nullopt;
        const bool fin = p[0] & 0x80;
        const std::uint8_t opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        std::uint64_t size = p[1] & 0x7F;
        std::size_t header = 2;
        if (size == 126) {
            if (available < 4) return std::nullopt;
            size = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (size == 127) {
            if (available < 10) return std::nullopt;
            size = 0;
            for (int i = 2; i < 10; ++i) size = (size << 8) | p[i];
            header = 10;
        }
        const std::size_t key_at = header;
        if (masked) header += 4;
        if (available < header + size) {
            // Make room for the whole frame before the next read.
            if (in_.size() - in_begin_ < header + size) reserve_read_buffer(header + size + min_read_space);
            return std::nullopt;
        }
        char* payload = in_.data() + in_begin_ + header;
        // Server frames are normally unmasked; a masked one is unmasked in place.
        if (masked) apply_mask(payload, size, p + key_at);
        // The frame is consumed before the switch, so control frames and fragments simply continue
        // to the next one.
        in_begin_ += header + size;
        const std::string_view data(payload, size);

        switch (opcode) {
        case op_text:
        case op_binary:
            // A whole message returns as a view into in_, which next_buffered, fill or
            // reserve_read_buffer may move.
            if (fin) return data;
            // A first fragment is copied, because in_ may be compacted before the rest arrive.
            fragments_.assign(data);
            continue;
        case op_continuation:
            fragments_.append(data);
            if (!fin) continue;
            return std::string_view(fragments_);
        // No close frame is sent back; the caller just gets the exception.
        case op_close: closed_ = true; throw Disconnected("server closed the connection");
        case op_ping:
            // The pong echoes the ping's payload. It is only queued here, and pong_owed_ makes the
            // next fill flush it.
            queue_frame(0xA, data);
            pong_owed_ = true;
            continue;
        default:  // pong or reserved: nothing to do
            continue;
        }
    }
}

// Moves the unread bytes to the front, then grows the buffer to bytes if it is smaller. Views into
// in_ are no longer valid afterwards.
void WsClient::reserve_read_buffer(std::size_t bytes) {
    if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    if (in_.size() < bytes) in_.resize(bytes);
}

awaitable<void> WsClient::fill() {
    if (closed_) throw Disconnected("connection already closed");
    if (pong_owed_) {
        pong_owed_ = false;
        co_await flush();
    }
    // When everything has been consumed, the offsets are reset without copying.
    if (in_begin_ == in_end_) {
        in_begin_ = in_end_ = 0;
    } else if (in_.size() - in_end_ < min_read_space) {
        // Passing the current size only compacts. If that still leaves too little room, the next
        // line grows the buffer, for example 4096 doubling to 8192.
        reserve_read_buffer(in_.size());
    }
    if (in_.size() - in_end_ < min_read_space) in_.resize(std::max(in_.size() * 2, in_end_ + min_read_space));

    const auto room = asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
    // One read may bring several frames or only part of one; next_buffered sorts them out.
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(room, asio::as_tuple(use_awaitable))
                        : co_await socket_.async_read_some(room, asio::as_tuple(use_awaitable));
    if (ec) {
        closed_ = true;
        throw Disconnected("read failed: " + ec.message());
    }
    in_end_ += n;
}

awaitable<std::string_view> WsClient::recv() {
    for (;;) {
        if (auto message = next_buffered()) co_return *message;
        co_await fill();
    }
}

void WsClient::offer_session(SSL_SESSION* session) {
    // Must be called before connect for the handshake to offer this session. It does nothing
    // without TLS or with a null session.
    if (tls_ && session) SSL_set_session(tls_->native_handle(), session);
}

std::shared_ptr<SSL_SESSION> WsClient::session() const {
    // SSL_get1_session takes a reference, which the shared_ptr releases through SSL_SESSION_free.
    SSL_SESSION* session = tls_ ? SSL_get1_session(tls_->native_handle()) : nullptr;
    return session ? std::shared_ptr<SSL_SESSION>(session, SSL_SESSION_free) : nullptr;
}

bool WsClient::resumed() const { return tls_ && SSL_session_reused(tls_->native_handle()); }

void WsClient::close() {
    closed_ = true;
    // Marked as shut down, OpenSSL keeps the session resumable (an abrupt end
    // would have it drop the session).
    if (tls_) SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    // Errors are ignored, and a pending read then fails, so the owner's fill throws Disconnected.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace bench
