#pragma once

// What a Redis operation raises when it got no usable reply from Redis. A
// reply that is itself an error ("-ERR ...") is not one of these: it comes
// back as a Reply of type error, for the caller to judge (is_refusal() tells
// the refusals that retrying will not cure).

#include <stdexcept>
#include <string>
#include <string_view>

namespace redis {

class Error : public std::runtime_error {
public:
    enum class Kind {
        connect_failed,   ///< no connection could be made (refused, unreachable, timed out)
        refused,          ///< Redis refused our password or a permission, or TLS failed to verify either side
        timed_out,        ///< Redis did not answer this command in time; the connection was dropped
        connection_lost,  ///< the connection ended before the reply came
        closed,           ///< the connection had been closed by us
    };

    /// `said`: for a refusal, what Redis (or TLS) said, without our framing.
    Error(Kind kind, const std::string& what, std::string said = {})
        : std::runtime_error(what), kind_(kind), said_(std::move(said)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& said() const noexcept { return said_; }

private:
    Kind kind_;
    std::string said_;
};

/// Whether an error reply says the credentials or the user's permissions do
/// not allow what was asked: a wrong password (WRONGPASS), no AUTH where one
/// is needed (NOAUTH), a command, key or channel outside the user's rules
/// (NOPERM; within a script Redis 7.0 says "ERR The user executing the
/// script can't ..." instead).
inline bool is_refusal(std::string_view error_text) {
    return error_text.starts_with("NOPERM") || error_text.starts_with("WRONGPASS") ||
           error_text.starts_with("NOAUTH") ||
           error_text.find("The user executing the script can't") != std::string_view::npos;
}

}  // namespace redis
