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

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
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

/// Asio keeps the state of every descriptor it registers in a pool that
/// never shrinks. Made one at a time, each between the blocks of a new
/// connection (or in the holes they leave), those states would pin the pages
/// the connections free when they go, and that memory could never go back to
/// the system. So they are made ahead of need, a batch at a time (a socket
/// opened and closed each), by a short-lived thread: its allocations come
/// from an arena of their own, away from the connections' memory. The loop's
/// thread waits for it meanwhile, so nothing runs beside it.
constexpr std::size_t descriptor_states_batch = 1024;
constexpr std::size_t descriptor_states_margin = 512;

/// States in the pool of this thread's reactor, as far as made here.
thread_local std::size_t descriptor_states_made = 0;

void make_descriptor_states_ahead(const ServerState& state, detail::Executor io) {
    const std::size_t open = state.live_count + 1;
    if (open + descriptor_states_margin <= descriptor_states_made) return;
    std::size_t made = 0;
    std::thread maker([io, &made] {
        std::vector<detail::TcpSocket> batch;
        batch.reserve(descriptor_states_batch);
        boost::system::error_code ec;
        while (batch.size() < descriptor_states_batch) {
            detail::TcpSocket socket(io);
            socket.open(tcp::v4(), ec);
            if (ec) break;  // out of descriptors: the states come one at a time then
            batch.push_back(std::move(socket));
        }
        made = batch.size();
    });
    maker.join();
    descriptor_states_made = std::max(descriptor_states_made, open + made);
}

void serve_accepted(const std::shared_ptr<ServerState>& state, const asio::any_io_executor& executor,
                    detail::TcpSocket socket) {
    make_descriptor_states_ahead(*state, socket.get_executor());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto task = state->settings.tls ? detail::serve_tls(state, std::move(socket))
                                    : detail::serve_plain(state, std::move(socket));
    asio::co_spawn(executor, std::move(task), report_failure);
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
        if (state->closing) co_return;
        // A connection accepted just before stop_accepting() closed the
        // acceptor is served all the same: it is no longer in any queue.
        if (!ec) {
            serve_accepted(state, acceptor->get_executor(), std::move(socket));
            continue;
        }
        if (!acceptor->is_open()) co_return;
        detail::log_record("accept on " + where + " failed: " + ec.message() + "; retrying");
        pause.expires_after(accept_retry_pause);
        co_await pause.async_wait(as_tuple(use_awaitable));
    }
}

/// Accepts, without waiting, every connection in `acceptor`'s queue.
void accept_queued(const std::shared_ptr<ServerState>& state, tcp::acceptor& acceptor, detail::Executor io) {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        detail::TcpSocket socket(io);
        acceptor.accept(socket, ec);
        if (!ec) {
            serve_accepted(state, acceptor.get_executor(), std::move(socket));
        } else if (ec == asio::error::connection_aborted) {
            ec = {};  // that client gave up; the rest of the queue stays
        } else if (ec != asio::error::would_block && ec != asio::error::try_again) {
            detail::log_record("accept on " + endpoint_text(acceptor.local_endpoint()) +
                               " failed while closing the listener: " + ec.message());
        }
    }
}

std::shared_ptr<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                         bool reuse_port) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    const auto fail = [&](const char* what) {
        throw std::system_error(ec, std::string("cannot ") + what + " " + endpoint_text(endpoint));
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) fail("open a socket for");
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("set SO_REUSEADDR on");
    if (reuse_port) {
        acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
        if (ec) fail("set SO_REUSEPORT on");
    }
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
    RunningServer(std::shared_ptr<ServerState> state, std::vector<std::shared_ptr<tcp::acceptor>> acceptors,
                  detail::Executor io)
        : state_(std::move(state)), acceptors_(std::move(acceptors)), io_(io) {}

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

    awaitable<void> stop_accepting(std::chrono::steady_clock::duration grace) override {
        // A backlog of 0 leaves no room for a new handshake: Linux answers it
        // with a SYN cookie, which any listener of the port takes, or drops
        // the SYN so that the client sends it again. Either way no handshake
        // is left half-way on this listener when it closes, which would reset
        // it (unless net.ipv4.tcp_migrate_req hands it over).
        boost::system::error_code ignored;
        for (const auto& acceptor : acceptors_)
            if (acceptor->is_open()) acceptor->listen(0, ignored);
        asio::steady_timer wait(io_, grace);
        co_await wait.async_wait(as_tuple(use_awaitable));
        for (const auto& acceptor : acceptors_) {
            if (!acceptor->is_open() || state_->closing) continue;
            accept_queued(state_, *acceptor, io_);
            acceptor->close(ignored);
        }
    }

    std::size_t open_connections() const override { return state_->live_count - state_->accept_loops; }

private:
    std::shared_ptr<ServerState> state_;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
    detail::Executor io_;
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
        acceptors.push_back(listen_on(executor, endpoint, settings.reuse_port));
        bound.push_back(endpoint);
    }

    auto state = std::make_shared<ServerState>(std::move(settings), executor);
    for (const auto& acceptor : acceptors) {
        detail::log_record("server listening on " + endpoint_text(acceptor->local_endpoint()));
        asio::co_spawn(executor, accept_loop(state, acceptor, *io), report_failure);
    }
    co_return std::make_unique<RunningServer>(std::move(state), std::move(acceptors), *io);
}

}  // namespace ws
