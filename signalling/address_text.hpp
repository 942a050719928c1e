#pragma once

// How a peer's remote address shows in log lines: as a tuple, ('host', port)
// for IPv4 and ('host', port, flowinfo, scope_id) for IPv6.

#include "text/text_forms.hpp"
#include "websocket/remote_address.hpp"

namespace ws {

/// The address as a value of text::format(), which finds it by argument-
/// dependent look-up. The address must outlive the value.
text::Value value(const RemoteAddress& address);

}  // namespace ws
