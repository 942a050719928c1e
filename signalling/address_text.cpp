/*
 * Shows a RemoteAddress in log text as a tuple: value() wraps the address's pointer with
 * append_address, which text::format calls later to write the text, so the address must outlive
 * the value.
 */
#include "signalling/address_text.hpp"

#include <string>

namespace ws {

namespace {

void append_address(std::string& out, const void* object) {
    const auto& address = *static_cast<const RemoteAddress*>(object);
    out.push_back('(');
    text::append_repr(out, text::value(address.host));
    out.append(", ");
    text::append_repr(out, text::value(address.port));
    // flowinfo and scope_id appear only for IPv6, so an IPv4 address shows as a pair.
    if (address.is_v6) {
        out.append(", ");
        text::append_repr(out, text::value(address.flowinfo));
        out.append(", ");
        text::append_repr(out, text::value(address.scope_id));
    }
    out.push_back(')');
}

}  // namespace

text::Value value(const RemoteAddress& address) { return text::Shown{&address, &append_address}; }

}  // namespace ws
