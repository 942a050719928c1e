// Minimal C++ relay of the signalling protocol on Beast, the reference for
// the round-trip workload: "HELLO <id>" registers, "SESSION <callee>" pairs
// two idle peers, and from then on every message goes unchanged to the
// partner, written as soon as it is read (one write per message). Plain
// WebSocket only; no rooms, no keep-alive, no logging, one thread.
//
// Usage: beast_relay --port N [--addr 127.0.0.1]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
// Makes every awaited operation hand back its error code in a tuple instead of throwing, so each
// failure below is handled at its call, mostly by leaving the loop.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// One connection: `id` stays empty until a HELLO is accepted, and `partner` is weak so a pairing
// never keeps a finished connection alive; an expired partner counts as unpaired.
struct Peer {
    explicit Peer(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<tcp::socket> ws;
    std::string id;
    std::weak_ptr<Peer> partner;
};

// Registered ids to their connections, held weakly so the map owns no Peer; an entry whose
// connection is gone simply fails to lock.
std::map<std::string, std::weak_ptr<Peer>, std::less<>> peers;

// The write's error is dropped here; a broken connection shows up at the caller's next read
// instead.
awaitable<void> reply(Peer& peer, const std::string& text) {
    peer.ws.text(true);
    co_await peer.ws.async_write(asio::buffer(text), nothrow);
}

awaitable<void> serve(std::shared_ptr<Peer> self) {
    // A failed WebSocket upgrade ends the task before anything is registered.
    if (auto [ec] = co_await self->ws.async_accept(nothrow); ec) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        if (auto [ec, n] = co_await self->ws.async_read(buffer, nothrow); ec) break;
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        // Once paired, every message is forwarded as raw bytes with the same text or binary flag
        // it arrived with, even one that looks like a command.
        if (auto partner = self->partner.lock()) {
            partner->ws.text(self->ws.got_text());
            if (auto [ec, n] = co_await partner->ws.async_write(buffer.data(), nothrow); ec) break;
            continue;
        }
        // Splits at the first space: "SESSION bob" gives keyword "SESSION" and arg "bob"; a bare
        // "HELLO" gives an empty arg, which is refused.
        const auto space = text.find(' ');
        const std::string_view keyword = text.substr(0, space);
        const std::string arg(space == std::string_view::npos ? std::string_view() : text.substr(space + 1));
        if (self->id.empty()) {
            // The first message must be a HELLO with an unused id; anything else, including a
            // duplicate id, drops the connection rather than replacing the registered peer.
            if (keyword != "HELLO" || arg.empty() || peers.contains(arg)) break;
            self->id = arg;
            peers[arg] = self;
            co_await reply(*self, "HELLO");
        } else if (keyword == "SESSION" && !arg.empty()) {
            const auto found = peers.find(arg);
            auto callee = found == peers.end() ? nullptr : found->second.lock();
            if (!callee) {
                co_await reply(*self, "ERROR peer '" + arg + "' not found");
            } else if (!callee->partner.expired()) {
                co_await reply(*self, "ERROR peer '" + arg + "' busy");
            } else {
                // Both sides are linked at once, but only the caller is answered; the callee
                // learns of the session only when messages start arriving.
                self->partner = callee;
                callee->partner = self;
                co_await reply(*self, "SESSION_OK");
            }
        }
    }
    // The id is freed before the partner is closed, so it can be registered again at once.
    if (!self->id.empty()) peers.erase(self->id);
    // The partner's session ends with this one.
    if (auto partner = self->partner.lock()) {
        boost::system::error_code ignored;
        // Closing the partner's TCP socket makes its pending read fail, so its own serve loop ends
        // and runs this same clean-up.
        partner->ws.next_layer().close(ignored);
    }
}

awaitable<void> listen(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(nothrow);
        // A failed accept is skipped and the loop keeps listening.
        if (ec) continue;
        // Disables Nagle's algorithm so each small forwarded message is sent at once instead of
        // waiting to be coalesced.
        socket.set_option(tcp::no_delay(true));
        // The shared_ptr passed to serve is the only strong owner of the Peer, so the Peer lives
        // exactly as long as its coroutine.
        asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<Peer>(std::move(socket))), asio::detached);
    }
}

int main(int argc, char** argv) {
    std::string addr = "127.0.0.1";
    unsigned short port = 8080;
    // Arguments are taken in pairs; an unknown flag skips its value, and a trailing flag without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--addr") == 0)
            addr = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    }
    // One thread runs every coroutine, so the global map and the Peer fields are only ever touched
    // by one coroutine at a time, with no locking.
    asio::io_context context(1);
    tcp::acceptor acceptor(context, {asio::ip::make_address(addr), port});
    // Printed only after the acceptor is bound, so a script reading standard output knows the port
    // is open.
    std::printf("relay listening on %s:%u\n", addr.c_str(), port);
    std::fflush(stdout);
    asio::co_spawn(context, listen(std::move(acceptor)), asio::detached);
    context.run();
}
