// The WebSocket layer against a client that writes its own frames, through the
// real binary, plain and over TLS. Peer a (raw frames) is in a session with
// peer b (an ordinary client), so what a's frames amount to shows in what b
// is relayed. a writes each case's frames in one write and then goes silent
// without ending TCP, as a client whose network dropped: a's last messages
// must still reach b at once, a's departure must not wait for its TCP end, and
// the server's own wait for that end must be bounded.

#include "signalling_peers.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace signalling_test;
using Clock = std::chrono::steady_clock;

/// Limit for what must follow a's write at once. The server waits up to
/// 3 s for a departed peer's TCP end, so anything that waited for that wait
/// would miss this.
constexpr auto at_once = std::chrono::milliseconds(2500);

/// By then the server has closed a's socket, whatever a did.
constexpr auto socket_closed_by = std::chrono::milliseconds(4500);

enum class Ending {
    stays_open,     // a's connection goes on
    server_closes,  // the server sends a Close, and a stays silent
    peer_resets,    // a resets the connection after its write
};

struct FrameCase {
    const char* name;
    std::vector<Frame> frames;         // written in one write
    std::vector<std::string> relayed;  // what b gets, in order
    Ending ending = Ending::stays_open;
    std::uint16_t close_code = 0;         // of the server's Close, when it closes
    std::vector<std::string> pongs = {};  // what a's pings are answered with
    bool watch_socket = false;            // also check that the server closes a's socket in time
};

struct Transport {
    const char* name;
    bool tls;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const Transport& t, std::ostream* out) { *out << t.name; }

using Param = std::tuple<FrameCase, Transport>;

std::string text(const char* bytes) { return bytes; }

Frame with_rsv(Frame frame, unsigned rsv) {
    frame.rsv = rsv;
    return frame;
}

std::string cut(const Frame& frame, std::size_t bytes) { return encode(frame).substr(0, bytes); }

const std::vector<FrameCase> cases = {
    // A peer's last words before it goes silent.
    {"text_then_close",
     {text_frame("last words"), close_frame(1000)},
     {"last words"},
     Ending::server_closes,
     1000,
     {},
     true},
    {"text_then_reserved_bit",
     {text_frame("last words"), with_rsv(text_frame("x"), 4)},
     {"last words"},
     Ending::server_closes,
     1002,
     {},
     true},
    {"messages_then_close",
     {text_frame("one"), text_frame("two"), ping_frame("p"), text_frame("three"), close_frame(1001, "bye")},
     {"one", "two", "three"},
     Ending::server_closes,
     1001,
     {"p"},
     true},
    {"text_then_close_5000",
     {text_frame("last words"), close_frame(5000)},
     {"last words"},
     Ending::server_closes,
     1002,
     {},
     true},

    // Fragmentation and UTF-8.
    {"fragments_with_pings_between",
     {text_frame("ab", false), ping_frame("p1"), continuation_frame("cd", false), ping_frame("p2"),
      continuation_frame("ef")},
     {"abcdef"},
     Ending::stays_open,
     0,
     {"p1", "p2"}},
    {"code_points_split_across_fragments",
     {text_frame(text("caf\xC3"), false), continuation_frame(text("\xA9 \xF0\x9F"), false),
      continuation_frame(text("\x98\x80"))},
     {text("caf\xC3\xA9 \xF0\x9F\x98\x80")}},
    {"whole_code_point_then_empty_last_fragment",
     {text_frame(text("ab\xF0\x9F\x98\x80"), false), continuation_frame("")},
     {text("ab\xF0\x9F\x98\x80")}},
    {"half_code_point_then_empty_last_fragment",
     {text_frame(text("ab\xF0\x9F"), false), continuation_frame(""), text_frame("never relayed")},
     {},
     Ending::server_closes,
     1007,
     {},
     true},
    {"half_code_point_then_empty_fragments",
     {text_frame(text("a\xE2"), false), continuation_frame(text("\x82"), false), continuation_frame("", false),
      continuation_frame("")},
     {},
     Ending::server_closes,
     1007},
    {"invalid_utf8_in_a_later_fragment",
     {text_frame("ab", false), continuation_frame(text("\xC3\x28"))},
     {},
     Ending::server_closes,
     1007},
    {"half_code_point_in_the_last_fragment",
     {text_frame("ab", false), continuation_frame(text("\xE2\x82"))},
     {},
     Ending::server_closes,
     1007},

    // Close codes: defined ones are echoed, anything else is a protocol error.
    {"close_3000", {close_frame(3000)}, {}, Ending::server_closes, 3000},
    {"close_4999", {close_frame(4999, "app")}, {}, Ending::server_closes, 4999},
    {"close_without_code", {Frame{opcode::close, ""}}, {}, Ending::server_closes, 1000},
    {"close_999", {close_frame(999)}, {}, Ending::server_closes, 1002},
    {"close_1004", {close_frame(1004)}, {}, Ending::server_closes, 1002},
    {"close_1005", {close_frame(1005)}, {}, Ending::server_closes, 1002},
    {"close_1006", {close_frame(1006)}, {}, Ending::server_closes, 1002},
    {"close_1015", {close_frame(1015)}, {}, Ending::server_closes, 1002},
    {"close_2999", {close_frame(2999)}, {}, Ending::server_closes, 1002},
    {"close_5000", {close_frame(5000)}, {}, Ending::server_closes, 1002},
    {"close_65535", {close_frame(65535)}, {}, Ending::server_closes, 1002},
    {"close_with_one_byte", {Frame{opcode::close, "\x03"}}, {}, Ending::server_closes, 1002},

    // Gone mid-frame.
    {"reset_mid_frame", {text_frame("one")}, {"one"}, Ending::peer_resets},
};

const Transport transports[] = {{"plain", false}, {"tls", true}};

/// The real binary on a free port, plain or TLS, and its peers.
class RealServer {
protected:
    void start(bool tls) {
        tls_ = tls;
        ServerConfig config;
        if (tls) {
            certs_.install(make_certificate_pair());
            config.tls = true;
            config.extra_args = {"--cert-path", certs_.path()};
        }
        server_ = ServerProcess::start_listening(config);
    }

    Client connect_client() { return WsClient::connect("127.0.0.1", server_->port(), "/", tls_); }

    Client register_client(const std::string& id) {
        Client client = connect_client();
        client->send_text("HELLO " + id);
        expect_text(*client, "HELLO", "registering " + id);
        return client;
    }

    /// A peer on raw frames, registered as `id`.
    std::unique_ptr<RawWsClient> register_raw(const std::string& id) {
        auto raw = RawWsClient::connect("127.0.0.1", server_->port(), tls_);
        raw->write({text_frame("HELLO " + id)});
        expect_reply(*raw, "HELLO");
        return raw;
    }

    static void expect_reply(RawWsClient& raw, const std::string& expected) {
        const auto reply = raw.read_message();
        ASSERT_TRUE(reply) << "no reply '" << expected << "'";
        ASSERT_EQ(reply->data, expected);
    }

    static std::string departure_of(const std::string& id, const Endpoint& endpoint) {
        return "Disconnected from peer '" + id + "' at " + endpoint.logged_form();
    }

    bool tls_ = false;
    CertificateDirectory certs_;
    std::unique_ptr<ServerProcess> server_;
};

class WebSocketConformance : public RealServer, public testing::TestWithParam<Param> {
protected:
    void SetUp() override { start(std::get<1>(GetParam()).tls); }
};

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

TEST_P(WebSocketConformance, FramesAreRelayedOrRefusedAndAGonePeerIsRemovedAtOnce) {
    const FrameCase& c = std::get<0>(GetParam());
    Client b = register_client("b");
    auto a = register_raw("a");
    a->write({text_frame("SESSION b")});
    expect_reply(*a, "SESSION_OK");
    const std::string departure = departure_of("a", a->local_endpoint());

    const auto written = Clock::now();
    const auto soon = written + at_once;
    if (c.ending == Ending::peer_resets) {
        const std::string bytes = encode(c.frames);
        a->write(bytes + cut(text_frame("cut short"), 5));
    } else {
        a->write(c.frames);
    }

    for (const std::string& expected : c.relayed) EXPECT_EQ(next_text(*server_, *b, "b", left_until(soon)), expected);

    if (c.ending == Ending::peer_resets) a->reset();
    if (c.ending == Ending::stays_open) {
        // Nothing ended: a goes on being relayed.
        a->write({text_frame("still here")});
        EXPECT_EQ(next_text(*server_, *b, "b"), "still here");
        for (const std::string& pong : c.pongs) {
            const auto frame = a->read_frame();
            ASSERT_TRUE(frame) << "no pong " << pong;
            EXPECT_EQ(frame->opcode, opcode::pong);
            EXPECT_EQ(frame->payload, pong);
        }
        EXPECT_FALSE(server_->wait_for_stdout_line(starts_with("Disconnected from peer 'a'"), 100ms));
        return;
    }

    // a has gone: removed at once, b closed with nothing more relayed, the id free.
    // (b answers the server's Close only while it waits here.)
    EXPECT_NO_THROW(b->wait_closed(left_until(soon))) << "b was not closed in time";
    EXPECT_TRUE(server_->wait_for_stdout_line(departure, left_until(soon))) << "no departure line in time";
    EXPECT_THROW(b->recv(std::chrono::milliseconds(0)), ConnectionEnded) << "b was relayed more";
    auto a_again = register_client("a");

    if (c.ending == Ending::server_closes) {
        // What a would have read: the answers to its pings, then the server's Close.
        for (const std::string& pong : c.pongs) {
            const auto frame = a->read_frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->opcode, opcode::pong);
            EXPECT_EQ(frame->payload, pong);
        }
        const auto close = a->read_frame();
        ASSERT_TRUE(close) << "no Close from the server";
        EXPECT_EQ(close->opcode, opcode::close);
        EXPECT_EQ(close_code_of(*close), c.close_code);
    }

    if (c.watch_socket) {
        // The server's side of a's connection has ended by now, and is closed:
        // a byte from a is answered with a reset rather than taken.
        const auto rest = a->read_to_end(left_until(written + socket_closed_by));
        ASSERT_TRUE(rest) << "the server still waits for a's end of TCP";
        std::this_thread::sleep_until(written + socket_closed_by);
        EXPECT_TRUE(a->probe_reset()) << "the server's socket for a is still open";
    }
}

class GhostPartner : public RealServer, public testing::TestWithParam<Transport> {
protected:
    void SetUp() override { start(GetParam().tls); }
};

// The server closes a silent partner: the Close it sends ends that connection
// for the server at once, however long the partner leaves it unanswered.
TEST_P(GhostPartner, IsClosedWithoutHoldingUpItsPartnersDeparture) {
    auto b = register_raw("b");  // reads nothing from here on
    Client a = register_client("a");
    a->send_text("SESSION b");
    ASSERT_EQ(a->recv_text(), "SESSION_OK");
    a->send_text("offer");
    ASSERT_TRUE(server_->wait_for_stdout_line("a -> b: offer"));

    const auto closed = Clock::now();
    a->close();
    EXPECT_TRUE(server_->wait_for_stdout_line(departure_of("a", a->local_endpoint()), left_until(closed + at_once)))
        << "a's departure waited for b";
    Client b_again = register_client("b");
    EXPECT_LT(Clock::now() - closed, at_once) << "b's id was not free in time";

    const auto offer = b->read_message();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->data, "offer");
    const auto close = b->read_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, opcode::close);
    EXPECT_EQ(close_code_of(*close), 1000);
    EXPECT_TRUE(b->read_to_end(left_until(closed + socket_closed_by))) << "the server still waits for b";
    std::this_thread::sleep_until(closed + socket_closed_by);
    EXPECT_TRUE(b->probe_reset()) << "the server's socket for b is still open";
}

INSTANTIATE_TEST_SUITE_P(Transports, GhostPartner, testing::ValuesIn(transports),
                         [](const auto& info) { return std::string(info.param.name); });

std::string case_name(const testing::TestParamInfo<Param>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSocketConformance,
                         testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(transports)), case_name);

}  // namespace
