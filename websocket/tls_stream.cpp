// The TLS layer's calls into OpenSSL, outside the Beast unit.

#include "websocket/tls_stream.hpp"

#include <openssl/bio.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

namespace ws::detail {

namespace {

/// Before each call into OpenSSL: SSL_get_error() reads this thread's error
/// queue, which something else may have left entries on, and errno tells a
/// failed system call from the end of the stream.
void clear_errors() {
    ::ERR_clear_error();
    errno = 0;
}

/// The records of the SSL_write under way (one at a time on this thread).
/// It keeps its block for the next write, unless a huge message grew it.
thread_local std::string gathered;
constexpr std::size_t gathered_keep = 1024 * 1024;

/// OpenSSL's record buffer for reading: four records of the largest size and
/// their overhead, so that a burst needs one system call, not one per record.
constexpr std::size_t read_buffer_size = 4 * (16384 + 256);

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

/// Sends from `data + sent` as far as the socket takes it: true once all is
/// out; false when the socket is full or (with the error) sending failed.
bool send_from(int fd, const char* data, std::size_t size, std::size_t& sent, error_code& ec) {
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) ec = error_code(errno, boost::system::system_category());
        return false;
    }
    return true;
}

}  // namespace

namespace tls_bio {
namespace {

Output& output_of(BIO* bio) { return *static_cast<Output*>(BIO_get_data(bio)); }

int write_socket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    Output& output = output_of(bio);
    if (output.gathering) {
        gathered.append(data, static_cast<std::size_t>(size));
        return size;
    }
    if (!output.backlog.empty()) {
        output.backlog.append(data, static_cast<std::size_t>(size));
        return size;
    }
    const ssize_t n = ::send(output.fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && would_block(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int read_socket(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    Output& output = output_of(bio);
    const ssize_t n = ::recv(output.fd, data, static_cast<std::size_t>(size), 0);
    output.drained = n < size;
    if (n < 0 && would_block(errno)) BIO_set_retry_read(bio);
    // OpenSSL asks BIO_eof() to tell the peer's end from a failure.
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

long control(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is held back: every write goes to the socket
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
    }
}

BIO_METHOD* make_method() {
    BIO_METHOD* method =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "websocket socket");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write(method, write_socket);
    BIO_meth_set_read(method, read_socket);
    BIO_meth_set_ctrl(method, control);
    return method;
}

}  // namespace

BIO* on_descriptor(Output& output) {
    // One method for the process, never freed (connections use it to the end).
    static BIO_METHOD* const method = make_method();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, &output);
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace tls_bio

TlsStream::TlsStream(TcpSocket socket, asio::ssl::context& context) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    output_.fd = socket_.native_handle();
    ssl_ = ::SSL_new(context.native_handle());
    BIO* bio = ssl_ ? tls_bio::on_descriptor(output_) : nullptr;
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
    // A read takes what the socket has rather than a header and then a body,
    // up to a buffer of several records: one system call for a burst. (The
    // buffer goes back once its records are read, as above.)
    ::SSL_set_read_ahead(ssl_, 1);
    ::SSL_set_default_read_buffer_len(ssl_, read_buffer_size);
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
    case SSL_ERROR_WANT_READ: return Want::read;
    case SSL_ERROR_WANT_WRITE: return Want::write;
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
    default: ec = asio::error::fault; break;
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

std::size_t TlsStream::read_now(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    std::size_t total = 0;
    while (total < buffer.size()) {
        std::size_t n = 0;
        if (read_once(buffer + total, ec, n) != Want::nothing) {
            // Nothing more now (a write OpenSSL owes the peer counts as that:
            // the next asynchronous read waits for it).
            if (total == 0) ec = asio::error::would_block;
            break;
        }
        total += n;
        if (ec) break;
        // Every record read, and the socket had nothing more a moment ago:
        // another try would most likely cost a system call to learn that.
        if (!input_pending() && output_.drained) break;
    }
    return total;
}

TlsStream::Want TlsStream::write_once(asio::const_buffer buffer, error_code& ec, std::size_t& n) {
    n = 0;
    if (!usable(ec)) return Want::nothing;
    ec = {};
    if (!send_backlog(ec)) return ec ? Want::nothing : Want::write;
    if (written_waits_) {  // the last records of this write are out now
        written_waits_ = false;
        n = std::exchange(written_, 0);
        return Want::nothing;
    }
    if (buffer.size() == 0) return Want::nothing;
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE the call succeeds only once every
    // byte is sealed; the BIO takes every record of it, and they go to the
    // socket together (a record per system call costs far more than the copy).
    clear_errors();
    output_.gathering = true;
    const int ret = ::SSL_write_ex(ssl_, buffer.data(), buffer.size(), &n);
    const int saved_errno = errno;
    output_.gathering = false;
    error_code send_error;
    const bool all_sent = send_gathered(send_error);
    if (ret == 1) {
        if (send_error) {
            n = 0;
            ec = send_error;
            return Want::nothing;
        }
        if (all_sent) return Want::nothing;
        written_ = std::exchange(n, 0);
        written_waits_ = true;
        return Want::write;
    }
    n = 0;
    const Want want = settle(ret, saved_errno, ec);
    if (want == Want::nothing) return Want::nothing;
    if (send_error) {
        ec = send_error;
        return Want::nothing;
    }
    // After WANT_* the call is repeated with the same bytes, once what was
    // sealed so far is out.
    return all_sent ? want : Want::write;
}

std::size_t TlsStream::write_now(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    if (!output_.backlog.empty() || written_waits_ || write_once(buffer, ec, n) != Want::nothing) {
        ec = asio::error::would_block;
        return 0;
    }
    return n;
}

bool TlsStream::send_gathered(error_code& ec) {
    if (gathered.empty()) return true;
    std::size_t sent = 0;
    bool done = true;
    if (output_.backlog.empty()) {
        done = send_from(output_.fd, gathered.data(), gathered.size(), sent, ec);
        if (!done && !ec) output_.backlog.assign(gathered, sent);
    } else {
        output_.backlog.append(gathered);
        done = send_backlog(ec);
    }
    gathered.clear();
    if (gathered.capacity() > gathered_keep) std::string().swap(gathered);
    return done;
}

bool TlsStream::send_backlog(error_code& ec) {
    std::string& backlog = output_.backlog;
    if (backlog.empty()) return true;
    std::size_t sent = 0;
    const bool done = send_from(output_.fd, backlog.data(), backlog.size(), sent, ec);
    if (done || ec) {
        std::string().swap(backlog);
        if (ec) written_waits_ = false;
        return done;
    }
    backlog.erase(0, sent);
    return false;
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
