/*
 * Adapts benchmark traffic to one of two wire protocols, chosen at construction. With the
 * signalling kind, a peer registers by a HELLO exchange and a caller sets up a SESSION, then
 * messages go out as the bare body. With the PeerJS kind, each message is wrapped in a JSON OFFER
 * envelope addressed to the destination, registration only waits for an OPEN, and bodies are cut
 * back out of delivered JSON. Bodies start with a 32-character hex stamp of sequence number and
 * send time, written and parsed by the free functions at the end.
 */
#include "bench/peer_protocol.hpp"

namespace bench {

namespace {

// The PeerJS server relays these types only; the payload is opaque to it.
constexpr std::string_view peerjs_prefix = R"({"type":"OFFER","dst":")";
constexpr std::string_view peerjs_middle = R"(","payload":")";
constexpr std::string_view peerjs_suffix = R"("})";
constexpr std::string_view peerjs_payload_key = R"("payload":")";

// Failed protocol checks surface as Disconnected and quote at most the first 200 characters of
// what arrived.
void expect(bool ok, std::string_view what, std::string_view got) {
    if (!ok) throw Disconnected(std::string(what) + ", got '" + std::string(got.substr(0, 200)) + "'");
}

// Writes exactly 16 lowercase hex digits, most significant first, with leading zeros and no
// terminator; for example 0x1f gives fourteen '0' then "1f".
void write_hex(char* out, std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        out[i] = digits[value & 0xF];
        value >>= 4;
    }
}

// Accepts lowercase hex only, so any other character, including uppercase, yields nullopt; empty
// text yields 0.
std::optional<std::uint64_t> read_hex(std::string_view text) {
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

std::string PeerProtocol::target(std::string_view id) const {
    if (kind_ == ProtocolKind::signalling) return "/";
    // Ids used here are plain ASCII words, so nothing needs escaping.
    return "/peerjs?key=peerjs&id=" + std::string(id) + "&token=bench";
}

// For PeerJS the id already travels in the upgrade target, so only a reply containing an OPEN type
// is awaited.
awaitable<void> PeerProtocol::register_peer(WsClient& client, std::string_view id) const {
    if (kind_ == ProtocolKind::signalling) {
        co_await client.send_text("HELLO " + std::string(id));
        const std::string_view reply = co_await client.recv();
        expect(reply == "HELLO", "HELLO " + std::string(id) + " not answered HELLO", reply);
    } else {
        const std::string_view reply = co_await client.recv();
        expect(reply.find(R"("type":"OPEN")") != std::string_view::npos, "no OPEN for " + std::string(id), reply);
    }
}

awaitable<void> PeerProtocol::open_session(WsClient& caller, std::string_view callee) const {
    if (kind_ == ProtocolKind::peerjs) co_return;
    co_await caller.send_text("SESSION " + std::string(callee));
    const std::string_view reply = co_await caller.recv();
    expect(reply == "SESSION_OK", "SESSION " + std::string(callee) + " not answered SESSION_OK", reply);
}

void PeerProtocol::queue_message(WsClient& client, std::string_view to, std::string_view body) {
    if (kind_ == ProtocolKind::signalling) {
        client.queue_text(body);
        return;
    }
    // scratch_ keeps its capacity between calls, which is why this method is not const. The body
    // goes in unescaped; bodies from write_body hold only hex digits and 'x'.
    scratch_.clear();
    scratch_.append(peerjs_prefix).append(to).append(peerjs_middle).append(body).append(peerjs_suffix);
    client.queue_text(scratch_);
}

std::size_t PeerProtocol::envelope_size(std::string_view to) const {
    if (kind_ == ProtocolKind::signalling) return 0;
    // Counts everything but the body: 23 prefix bytes, 13 middle bytes and 2 suffix bytes, so for
    // to = "p1" the envelope is 40 bytes.
    return peerjs_prefix.size() + to.size() + peerjs_middle.size() + peerjs_suffix.size();
}

std::optional<std::string_view> PeerProtocol::body_of(std::string_view delivered) const {
    if (kind_ == ProtocolKind::signalling) return delivered;
    // Takes the text after the first "payload":" up to the next double quote; a missing key or
    // closing quote gives nullopt.
    const auto at = delivered.find(peerjs_payload_key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto begin = at + peerjs_payload_key.size();
    const auto end = delivered.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return delivered.substr(begin, end - begin);
}

void write_body(std::string& out, BodyStamp stamp, std::size_t size) {
    // The buffer never shrinks below the stamp. Size 10 still gives 32 bytes, while size 200 gives
    // the stamp followed by 168 'x'.
    out.assign(size < body_stamp_size ? body_stamp_size : size, 'x');
    write_hex(out.data(), stamp.seq);
    write_hex(out.data() + 16, stamp.sent_ns);
}

std::optional<BodyStamp> read_body(std::string_view body) {
    // Rejects bodies shorter than the stamp, and stamps whose 32 leading characters are not all
    // lowercase hex, such as bare 'x' padding.
    if (body.size() < body_stamp_size) return std::nullopt;
    const auto seq = read_hex(body.substr(0, 16));
    const auto sent = read_hex(body.substr(16, 16));
    if (!seq || !sent) return std::nullopt;
    return BodyStamp{*seq, *sent};
}

}  // namespace bench
