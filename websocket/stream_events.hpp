#pragma once

// What the stream layers under Beast (read_ahead_stream, write_behind_stream)
// tell the connection that owns them.

#include <memory>

namespace ws::detail {

class StreamEvents {
public:
    /// The owner, kept alive while a flush is under way (the next layer must
    /// outlive every operation started on it).
    virtual std::shared_ptr<void> keep_alive() = 0;
    /// A flush has failed: the transport is broken.
    virtual void write_failed() = 0;
    /// Beast is about to wait for bytes from the transport.
    virtual void reading_transport() = 0;
    /// Beast has ended the WebSocket and now waits for the peer to end the
    /// transport too, for as long as that takes: the owner bounds it.
    virtual void tearing_down() = 0;

protected:
    ~StreamEvents() = default;
};

}  // namespace ws::detail
