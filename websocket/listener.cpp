// Binding, accepting and shutting down. Asio only; the WebSocket work happens
// in the transport units.

#include "websocket/server_state.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <system_error>
#include <vector>

namespace ws {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using detail::ServerState;

/// After a failed accept (for instance too many open files) the listener
/// pauses this long instead of spinning on a socket that stays readable.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

void report_failure(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        detail::log_record(std::string("connection task failed: ") + e.what());
    } catch (...) {
        detail::log_record("connection task failed with an unknown error");
    }
}

awaitable<void> accept_loop(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::acceptor> acceptor,
                            detail::Executor io) {
    detail::LiveTask live(state, [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
    const std::string where = endpoint_text(acceptor->local_endpoint());
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(io, as_tuple(use_awaitable));
        if (state->closing || !acceptor->is_open()) co_return;
        if (ec) {
            detail::log_record("accept on " + where + " failed: " + ec.message() + "; retrying");
            pause.expires_after(accept_retry_pause);
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto task = state->settings.tls ? detail::serve_tls(state, std::move(socket))
                                        : detail::serve_plain(state, std::move(socket));
        asio::co_spawn(acceptor->get_executor(), std::move(task), report_failure);
    }
}

std::shared_ptr<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    const auto fail = [&](const char* what) {
        throw std::system_error(ec, std::string("cannot ") + what + " " + endpoint_text(endpoint));
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) fail("open a socket for");
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("set SO_REUSEADDR on");
    // One acceptor per address: IPv6 sockets stay IPv6, so IPv4 clients are
    // seen as IPv4 rather than as mapped addresses.
    if (endpoint.address().is_v6()) {
        acceptor->set_option(asio::ip::v6_only(true), ec);
        if (ec) fail("set IPV6_V6ONLY on");
    }
    acceptor->bind(endpoint, ec);
    if (ec) fail("bind");
    acceptor->listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) fail("listen on");
    return acceptor;
}

/// Where to listen. Every interface (no address) and a numeric address need
/// no look-up; every interface is what getaddrinfo() gives a passive socket,
/// IPv4 then IPv6. A name is looked up with the blocking call: the
/// asynchronous one would start Asio's resolver thread, which then stays for
/// the life of the process. A start happens before serving, or on a restart.
std::vector<tcp::endpoint> listen_endpoints(const asio::any_io_executor& executor, const std::string& address,
                                            unsigned short port) {
    if (address.empty()) return {tcp::endpoint(tcp::v4(), port), tcp::endpoint(tcp::v6(), port)};
    boost::system::error_code ec;
    const asio::ip::address numeric = asio::ip::make_address(address, ec);
    if (!ec) return {tcp::endpoint(numeric, port)};
    tcp::resolver resolver(executor);
    const auto results = resolver.resolve(address, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) throw std::system_error(ec, "cannot resolve '" + address + "'");
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
}

class RunningServer final : public Server {
public:
    explicit RunningServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

    void close() override {
        state_->closing = true;
        // Shutting a task down never ends it at once, so every entry walked
        // here stays; the walk goes over a copy all the same.
        std::vector<detail::LiveEntry*> live;
        for (auto& entry : state_->live) live.push_back(&entry);
        for (detail::LiveEntry* entry : live) entry->shut_down();
    }

    awaitable<void> wait_closed() override {
        while (!state_->live.empty()) co_await state_->all_finished.wait();
    }

private:
    std::shared_ptr<ServerState> state_;
};

}  // namespace

awaitable<std::unique_ptr<Server>> serve(asio::any_io_executor executor, ServerSettings settings) {
    if (settings.port < 0 || settings.port > 65535)
        throw std::invalid_argument("port must be 0-65535, not " + std::to_string(settings.port));
    const auto* io = executor.target<detail::Executor>();
    if (!io) throw std::invalid_argument("the WebSocket server needs the executor of an io_context");

    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
    std::vector<tcp::endpoint> bound;
    for (const tcp::endpoint& endpoint :
         listen_endpoints(executor, settings.address, static_cast<unsigned short>(settings.port))) {
        if (std::find(bound.begin(), bound.end(), endpoint) != bound.end()) continue;
        acceptors.push_back(listen_on(executor, endpoint));
        bound.push_back(endpoint);
    }

    auto state = std::make_shared<ServerState>(std::move(settings), executor);
    for (const auto& acceptor : acceptors) {
        detail::log_record("server listening on " + endpoint_text(acceptor->local_endpoint()));
        asio::co_spawn(executor, accept_loop(state, acceptor, *io), report_failure);
    }
    co_return std::make_unique<RunningServer>(std::move(state));
}

}  // namespace ws
