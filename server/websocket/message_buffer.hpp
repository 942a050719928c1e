#pragma once

// The dynamic buffer a connection reads one whole message into.
//
// Beast's read prepares room in the buffer before it waits for the socket, as
// much as max_size() allows up to 1536 bytes. A connection mostly waits, so
// with a plain string buffer every idle connection would hold 1.5 KB that no
// message has filled yet. This buffer admits only `first_read` bytes for the
// first room it is asked for, and reserves `first_read` bytes for the message
// then; a longer message gets the rest prepared at its exact size. The owner
// passes the size of the previous message, so that a stream of like messages
// is read with one allocation each.

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace ws::detail {

class MessageBuffer {
public:
    using const_buffers_type = boost::asio::const_buffer;
    using mutable_buffers_type = boost::asio::mutable_buffer;

    MessageBuffer(std::string& message, std::size_t first_read) noexcept
        : message_(message), size_(message.size()), first_read_(first_read) {}

    std::size_t size() const noexcept { return size_; }
    std::size_t max_size() const noexcept { return prepared_ ? message_.max_size() : size_ + first_read_; }
    std::size_t capacity() const noexcept { return message_.capacity(); }

    const_buffers_type data() const noexcept { return {message_.data(), size_}; }

    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("message buffer too small");
        if (!prepared_) {
            prepared_ = true;
            message_.reserve(size_ + first_read_);
        }
        message_.resize(size_ + n);
        return {message_.data() + size_, n};
    }

    void commit(std::size_t n) {
        size_ += std::min(n, message_.size() - size_);
        message_.resize(size_);
    }

    void consume(std::size_t n) {
        const std::size_t gone = std::min(n, size_);
        message_.erase(0, gone);
        size_ -= gone;
    }

private:
    std::string& message_;
    std::size_t size_;
    std::size_t first_read_;
    bool prepared_ = false;  // the first room has been handed out
};

}  // namespace ws::detail
