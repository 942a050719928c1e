// The TLS layer's calls into OpenSSL, outside the Beast unit.

#include "websocket/tls_stream.hpp"

#include <openssl/bio.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace ws::detail {

namespace {

/// Before each call into OpenSSL: SSL_get_error() reads this thread's error
/// queue, which something else may have left entries on, and errno tells a
/// failed system call from the end of the stream.
void clear_errors() {
    ::ERR_clear_error();
    errno = 0;
}

}  // namespace

namespace tls_bio {
namespace {

int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int write_socket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(descriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int read_socket(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(descriptor(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
    // OpenSSL asks BIO_eof() to tell the peer's end from a failure.
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

long control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back: every write goes to the socket
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
    }
}

BIO_METHOD* make_method() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "websocket socket");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, write_socket);
    BIO_meth_set_read(method, read_socket);
    BIO_meth_set_ctrl(method, control);
    return method;
}

}  // namespace

BIO* on_descriptor(int fd) {
    // One method for the process, never freed (connections use it to the end).
    static BIO_METHOD* const method = make_method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace tls_bio

TlsStream::TlsStream(TcpSocket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    ssl_ = ::SSL_new(context.native_handle());
    BIO* bio = ssl_ ? tls_bio::on_descriptor(socket_.native_handle()) : nullptr;
    if (bio == nullptr) {
        // Out of memory: the handshake fails and says so.
        ::SSL_free(ssl_);
        ssl_ = nullptr;
        ::ERR_clear_error();
        return;
    }
    ::SSL_set_bio(ssl_, bio, bio);
    // Record buffers go back to the allocator while empty: a quiet connection
    // keeps none. A write that has to wait is retried from wherever its bytes
    // are then.
    ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read takes what the socket has (up to a record buffer) rather than a
    // header and then a body: one system call for a burst of small records.
    ::SSL_set_read_ahead(ssl_, 1);
    ::SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { ::SSL_free(ssl_); }

bool TlsStream::usable(error_code& ec) const {
    if (ssl_ == nullptr) {
        ec = asio::error::no_memory;
        return false;
    }
    if (!socket_.is_open()) {
        ec = asio::error::bad_descriptor;
        return false;
    }
    return true;
}

TlsStream::Want TlsStream::settle(int ret, int saved_errno, error_code& ec) {
    switch (::SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            return Want::read;
        case SSL_ERROR_WANT_WRITE:
            return Want::write;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;  // the peer's close_notify
            break;
        case SSL_ERROR_SYSCALL:
            ec = saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                                  : error_code(asio::ssl::error::stream_truncated);
            break;
        case SSL_ERROR_SSL: {
            const unsigned long error = ::ERR_get_error();
            // The end of the connection without close_notify.
            if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                ec = asio::ssl::error::stream_truncated;
            else
                ec = error_code(static_cast<int>(error), asio::error::get_ssl_category());
            break;
        }
        default:
            ec = asio::error::fault;
            break;
    }
    // Nothing stays on this thread's error queue for the next connection.
    ::ERR_clear_error();
    return Want::nothing;
}

TlsStream::Want TlsStream::handshake_once(error_code& ec) {
    if (!usable(ec)) return Want::nothing;
    clear_errors();
    const int ret = ::SSL_do_handshake(ssl_);
    const int saved_errno = errno;
    if (ret == 1) {
        ec = {};
        return Want::nothing;
    }
    return settle(ret, saved_errno, ec);
}

TlsStream::Want TlsStream::read_once(asio::mutable_buffer buffer, error_code& ec, std::size_t& n) {
    n = 0;
    if (!usable(ec)) return Want::nothing;
    if (buffer.size() == 0) {
        ec = {};
        return Want::nothing;
    }
    clear_errors();
    const int ret = ::SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    const int saved_errno = errno;
    if (ret == 1) {
        ec = {};
        return Want::nothing;
    }
    n = 0;
    return settle(ret, saved_errno, ec);
}

TlsStream::Want TlsStream::write_once(asio::const_buffer buffer, error_code& ec, std::size_t& n) {
    n = 0;
    if (!usable(ec)) return Want::nothing;
    if (buffer.size() == 0) {
        ec = {};
        return Want::nothing;
    }
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE the call succeeds only once every
    // byte is out; after WANT_WRITE it is repeated with the same bytes.
    clear_errors();
    const int ret = ::SSL_write_ex(ssl_, buffer.data(), buffer.size(), &n);
    const int saved_errno = errno;
    if (ret == 1) {
        ec = {};
        return Want::nothing;
    }
    n = 0;
    return settle(ret, saved_errno, ec);
}

TlsStream::Want TlsStream::shutdown_once(error_code& ec) {
    if (!usable(ec)) return Want::nothing;
    if (!notify_sent_) {
        clear_errors();
        const int ret = ::SSL_shutdown(ssl_);
        const int saved_errno = errno;
        if (ret < 0) return settle(ret, saved_errno, ec);
        notify_sent_ = true;
        if (ret == 1) {  // the peer's close_notify had come already
            ec = {};
            return Want::nothing;
        }
    }
    // Waits for the peer's close_notify, dropping whatever comes before it.
    for (;;) {
        char scrap[1024];
        std::size_t n = 0;
        clear_errors();
        const int ret = ::SSL_read_ex(ssl_, scrap, sizeof scrap, &n);
        const int saved_errno = errno;
        if (ret == 1) continue;
        const Want want = settle(ret, saved_errno, ec);
        // close_notify answered is the clean end; so is a peer that simply
        // goes after ours.
        if (want == Want::nothing && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)) ec = {};
        return want;
    }
}

void TlsStream::shut_down_now(error_code& ec) {
    ec = {};
    error_code ignored;
    if (usable(ignored) && !notify_sent_) {
        ::SSL_shutdown(ssl_);
        ::ERR_clear_error();
        notify_sent_ = true;
    }
    socket_.shutdown(TcpSocket::shutdown_both, ignored);
    socket_.close(ec);
}

}  // namespace ws::detail
