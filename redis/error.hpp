#pragma once

// What a Redis operation raises when it got no reply from Redis. A reply
// that is itself an error ("-ERR ...") is not one of these: it comes back as
// a Reply of type error, for the caller to judge.

#include <stdexcept>
#include <string>

namespace redis {

class Error : public std::runtime_error {
public:
    enum class Kind {
        connect_failed,   ///< no connection could be made (refused, unreachable, timed out)
        timed_out,        ///< Redis did not answer this command in time; the connection was dropped
        connection_lost,  ///< the connection ended before the reply came
        closed,           ///< the connection had been closed by us
    };

    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace redis
