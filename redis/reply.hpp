#pragma once

// One reply of Redis (RESP2), owned: hiredis frees its own reply as soon as
// the callback returns, so what the caller keeps is a copy.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace redis {

struct Reply {
    enum class Type { string, status, error, integer, nil, array };

    Type type = Type::nil;
    std::string text;             ///< string, status or error (binary-safe)
    long long integer = 0;        ///< integer
    std::vector<Reply> elements;  ///< array

    bool is_error() const noexcept { return type == Type::error; }
    bool is_nil() const noexcept { return type == Type::nil; }

    /// A copy of hiredis's reply.
    static Reply from_hiredis(const redisReply& reply);
};

bool operator==(const Reply& a, const Reply& b);

/// A readable form for logs and test failures: "OK", "\"text\"", "(error) ERR ...", "[1, nil]".
std::ostream& operator<<(std::ostream& out, const Reply& reply);

}  // namespace redis
