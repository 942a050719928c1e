// The protocol's recognition rules on any message, text or binary.

#include "signalling/protocol.hpp"

#include <cstdlib>
#include <string_view>

namespace protocol = signalling::protocol;

// Each recogniser of the protocol runs on the raw bytes. Most calls only have to return without
// crashing, and the aborts mark the properties that are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    // cut_hello is tried with both values of its binary flag on the same bytes.
    for (const bool binary : {false, true}) {
        if (const auto hello = protocol::cut_hello(message, binary)) {
            // A cut hello must carry a non-empty uid, and a hello cut in binary mode must not
            // report is_hello().
            if (hello->uid.empty() || (binary && hello->is_hello())) std::abort();
            protocol::is_single_word(hello->uid);
        }
    }
    protocol::is_valid_room_id(message);
    protocol::classify_idle(message);
    protocol::classify_in_room(message);
    if (const auto argument = protocol::command_argument(message)) {
        // The argument must be a view into the message itself: its first and last bytes both lie
        // within the message's range.
        if (argument->data() < message.data() || argument->data() + argument->size() > message.data() + message.size())
            std::abort();
    }
    if (const auto msg = protocol::cut_room_peer_msg(message)) {
        // A room peer message that is cut must always name a non-empty target.
        if (msg->target.empty()) std::abort();
    }
    return 0;
}
