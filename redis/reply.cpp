/*
 * Converts hiredis's reply tree into an owned Reply and gives Reply equality and a readable form.
 * from_hiredis copies the text, the integer and every child reply, so the result stays valid after
 * hiredis frees its own; equality and printing then work on that copy alone.
 */
#include "redis/reply.hpp"

#include <hiredis/hiredis.h>

#include <ostream>

namespace redis {

Reply Reply::from_hiredis(const redisReply& reply) {
    Reply copy;
    switch (reply.type) {
    case REDIS_REPLY_STRING:
        copy.type = Type::string;
        // Assigning with the length keeps embedded NUL bytes, so binary strings survive whole.
        copy.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_STATUS:
        copy.type = Type::status;
        copy.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_ERROR:
        copy.type = Type::error;
        copy.text.assign(reply.str, reply.len);
        break;
    case REDIS_REPLY_INTEGER:
        copy.type = Type::integer;
        copy.integer = reply.integer;
        break;
    case REDIS_REPLY_ARRAY:
        copy.type = Type::array;
        copy.elements.reserve(reply.elements);
        // Each element is converted by recursion, so a nested array becomes a nested Reply.
        for (std::size_t i = 0; i < reply.elements; ++i) copy.elements.push_back(from_hiredis(*reply.element[i]));
        break;
    // Any other hiredis type, nil among them, becomes nil with empty text, zero integer and no
    // elements.
    default: copy.type = Type::nil; break;
    }
    return copy;
}

bool operator==(const Reply& a, const Reply& b) {
    // Every field is compared, even those the type does not use; from_hiredis leaves those empty
    // or zero.
    return a.type == b.type && a.text == b.text && a.integer == b.integer && a.elements == b.elements;
}

std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    switch (reply.type) {
    case Reply::Type::string: return out << '"' << reply.text << '"';
    case Reply::Type::status: return out << reply.text;
    case Reply::Type::error: return out << "(error) " << reply.text;
    case Reply::Type::integer: return out << reply.integer;
    case Reply::Type::nil: return out << "nil";
    case Reply::Type::array:
        out << '[';
        // Elements print recursively, joined by ", ", as in [1, nil].
        for (std::size_t i = 0; i < reply.elements.size(); ++i) out << (i ? ", " : "") << reply.elements[i];
        return out << ']';
    }
    return out;
}

}  // namespace redis
