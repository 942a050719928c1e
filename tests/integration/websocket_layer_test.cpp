// The WebSocket layer in-process: a listener on an io_context run by a
// background thread, with handlers the test controls, driven over loopback by
// blocking clients on the test thread. Handlers run on the io thread, so all
// they share with the test goes through atomics, Shared<> or futures.
//
// Every promise of the layer is checked over both transports, plain TCP and
// TLS: the fixtures take the transport as (the first part of) their parameter.

#include "support/ports.hpp"
#include "support/raw_socket.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace support;
using ws::awaitable;
using Clock = std::chrono::steady_clock;

/// Limit for work handed to the io thread; only catches hangs.
constexpr auto hang_limit = std::chrono::milliseconds(20s);

// ---------------------------------------------------------------------------
// Sharing state between the io thread and the test thread

/// A value guarded by a mutex, with a condition to wait for.
template <class T>
class Shared {
public:
    template <class F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex_);
            change(value_);
        }
        changed_.notify_all();
    }

    template <class Predicate>
    bool wait_until(Predicate&& holds, std::chrono::milliseconds timeout = default_timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(std::as_const(value_)); });
    }

    T get() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    T value_{};
};

/// Polls `holds` (for atomics, which have nothing to wait on).
template <class Condition>
bool eventually(Condition&& holds, std::chrono::milliseconds timeout = default_timeout) {
    for (const auto deadline = Clock::now() + timeout;; std::this_thread::sleep_for(5ms)) {
        if (holds()) return true;
        if (Clock::now() >= deadline) return false;
    }
}

/// Counts handler runs; `finished` counts when the handler's frame is gone,
/// however it ended.
struct HandlerCounts {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

class FinishGuard {
public:
    explicit FinishGuard(HandlerCounts& counts) : counts_(counts) { ++counts_.started; }
    ~FinishGuard() { ++counts_.finished; }

private:
    HandlerCounts& counts_;
};

/// g++ 12 destroys a braced aggregate temporary twice when it is made inside a
/// co_await expression, so messages are built by a call instead.
ws::Message message_of(std::string data, bool binary = false) { return ws::Message{std::move(data), binary}; }

/// when_ready() to co_await: true once a message is waiting or the
/// connection has ended, false when `limit` passed first.
awaitable<bool> wait_ready(ws::Connection& connection, Clock::duration limit) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&connection, limit](auto handler) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            connection.when_ready(limit, [waiting](bool ready) { std::move (*waiting)(ready); });
        },
        asio::use_awaitable);
}

awaitable<void> sleep_for(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

/// Polls instead of blocking: the io thread must keep serving meanwhile.
awaitable<void> wait_for_flag(const std::atomic<bool>& flag) {
    while (!flag) co_await sleep_for(5ms);
}

/// Sends every message back; ends with ConnectionClosed.
awaitable<void> echo(std::shared_ptr<HandlerCounts> counts, ws::ConnectionPtr connection) {
    FinishGuard guard(*counts);
    for (;;) {
        ws::Message message = co_await connection->recv();
        co_await connection->send(std::move(message));
    }
}

ws::ConnectionHandler echo_handler(std::shared_ptr<HandlerCounts> counts) {
    return ws::task_handler(
        [counts](ws::ConnectionPtr connection, std::string) { return echo(counts, std::move(connection)); });
}

struct ParsedReply {
    unsigned status = 0;
    std::string head;  // status line and headers
    std::string body;
};

ParsedReply parse_reply(const std::string& bytes) {
    ParsedReply reply;
    const auto end_of_head = bytes.find("\r\n\r\n");
    reply.head = bytes.substr(0, end_of_head);
    if (end_of_head != std::string::npos) reply.body = bytes.substr(end_of_head + 4);
    if (bytes.starts_with("HTTP/1.") && bytes.size() >= 12) reply.status = std::stoul(bytes.substr(9, 3));
    return reply;
}

// ---------------------------------------------------------------------------
// The fixture: one io thread for the whole test; listeners are started and
// stopped on it.

enum class Transport { plain, tls };

const char* name_of(Transport transport) { return transport == Transport::tls ? "tls" : "plain"; }
void PrintTo(Transport transport, std::ostream* out) { *out << name_of(transport); }

const auto both_transports = ::testing::Values(Transport::plain, Transport::tls);

/// A server context with a throwaway pair of the given kind (one pair per
/// kind for the whole run).
std::shared_ptr<asio::ssl::context> server_tls_context(KeyKind kind = KeyKind::ecdsa_p256) {
    static std::map<KeyKind, CertificatePair> pairs;
    if (!pairs.contains(kind)) pairs.emplace(kind, make_certificate_pair(kind));
    const CertificatePair& pair = pairs.at(kind);
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(pair.chain));
    context->use_private_key(asio::buffer(pair.key), asio::ssl::context::pem);
    return context;
}

class LayerFixture : public ::testing::Test {
protected:
    LayerFixture() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

    ~LayerFixture() override {
        work_.reset();
        io_.stop();
        thread_.join();
        server_.reset();
    }

    void TearDown() override {
        if (server_) stop();
    }

    /// Starts a listener on `address`, on `port` or a free one, over the
    /// test's transport (a TLS listener without a context gets the default one).
    void start(ws::ServerSettings settings, const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
        settings.address = address;
        if (tls() && !settings.tls) settings.tls = server_tls_context();
        for (int attempt = 1;; ++attempt) {
            settings.port = port != 0 ? port : free_port();
            try {
                server_ = run_on_io(ws::serve(io_.get_executor(), settings));
                port_ = static_cast<std::uint16_t>(settings.port);
                return;
            } catch (const std::system_error&) {
                // Someone may have taken the free port in between.
                if (port != 0 || attempt == 3) throw;
            }
        }
    }

    /// close() then wait_closed(), on the io thread.
    void stop() {
        run_on_io([](std::unique_ptr<ws::Server> server) -> awaitable<void> {
            server->close();
            co_await server->wait_closed();
        }(std::move(server_)));
    }

    /// Starts `task` on the io thread.
    template <class T>
    std::future<T> spawn_on_io(awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future);
    }

    /// Runs `task` on the io thread and gives its result or error.
    template <class T>
    T run_on_io(awaitable<T> task, std::chrono::milliseconds limit = hang_limit) {
        auto result = spawn_on_io(std::move(task));
        if (result.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("task on the io thread still running after " + std::to_string(limit.count()) +
                                     " ms");
        return result.get();
    }

    std::uint16_t port() const { return port_; }

    bool tls() const { return transport_ == Transport::tls; }

    std::unique_ptr<WsClient> connect(const std::string& path = "/") {
        return WsClient::connect("127.0.0.1", port_, path, tls());
    }

    /// Raw TLS options for the test's transport: none over plain TCP.
    std::optional<TlsOptions> raw_tls() const { return tls() ? std::optional<TlsOptions>(TlsOptions{}) : std::nullopt; }

    Transport transport_ = Transport::plain;

    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<ws::Server> server_;  // used on the io thread only, once started
    std::uint16_t port_ = 0;
    std::thread thread_;  // last: starts once everything above exists
};

Transport transport_of(Transport transport) { return transport; }
template <class Case>
Transport transport_of(const std::tuple<Transport, Case>& param) {
    return std::get<0>(param);
}

/// The fixture over the transport its parameter names: the parameter itself,
/// or the first of a (transport, case) pair.
template <class Param>
class OverTransport : public LayerFixture, public ::testing::WithParamInterface<Param> {
protected:
    OverTransport() { transport_ = transport_of(this->GetParam()); }
};

class WebSocketLayer : public OverTransport<Transport> {};

std::string transport_test_name(const ::testing::TestParamInfo<Transport>& info) { return name_of(info.param); }

template <class Case>
std::string case_test_name(const ::testing::TestParamInfo<std::tuple<Transport, Case>>& info) {
    return std::string(std::get<1>(info.param).name) + "_" + name_of(std::get<0>(info.param));
}

std::string numbered_payload(int index, std::size_t size) {
    std::string data(size, static_cast<char>('a' + index % 26));
    const auto label = std::to_string(index) + ":";
    data.replace(0, label.size(), label);
    return data;
}

// ---------------------------------------------------------------------------
// Receiving: bounded queue and backpressure

struct PausedReceiver {
    std::atomic<bool> release{false};
    std::atomic<int> received{0};
    Shared<std::string> first_error;
};

constexpr int backpressure_messages = 1000;
constexpr std::size_t backpressure_size = 64 * 1024;

awaitable<void> receive_after_release(std::shared_ptr<PausedReceiver> probe, ws::ConnectionPtr connection) {
    co_await wait_for_flag(probe->release);
    for (int i = 0; i < backpressure_messages; ++i) {
        ws::Message message = co_await connection->recv();
        if (!message.binary || message.data != numbered_payload(i, backpressure_size))
            probe->first_error.update([&](std::string& error) {
                if (error.empty())
                    error = "message " + std::to_string(i) + " arrived as '" + message.data.substr(0, 16) + "...' (" +
                            std::to_string(message.data.size()) + " bytes)";
            });
        ++probe->received;
    }
}

TEST_P(WebSocketLayer, FullQueueStopsReadingTheSocketAndLosesNothing) {
    auto probe = std::make_shared<PausedReceiver>();
    ws::ServerSettings settings;
    settings.max_queue = 4;
    settings.handler = ws::task_handler([probe](ws::ConnectionPtr connection, std::string) {
        return receive_after_release(probe, std::move(connection));
    });
    start(settings);

    auto client = connect();
    std::atomic<int> sent{0};
    std::exception_ptr send_failure;
    std::jthread sender([&] {
        try {
            for (int i = 0; i < backpressure_messages; ++i) {
                client->send_binary(numbered_payload(i, backpressure_size));
                ++sent;
            }
        } catch (...) {
            send_failure = std::current_exception();
        }
    });

    // The sender stalls once the queue and the socket buffers are full. Wait
    // until its progress has stood still for a while (WsClient gives up on a
    // write after 10 s, so the pause must stay well below that).
    int last = -1;
    auto still_since = Clock::now();
    for (const auto give_up = Clock::now() + 8s; Clock::now() < give_up && sent < backpressure_messages;) {
        std::this_thread::sleep_for(100ms);
        if (sent != last) {
            last = sent;
            still_since = Clock::now();
        } else if (Clock::now() - still_since >= 1s) {
            break;
        }
    }
    const int sent_while_paused = sent;
    EXPECT_LT(sent_while_paused, backpressure_messages / 2) << "the client kept sending while the handler took nothing";
    probe->release = true;
    sender.join();
    ASSERT_FALSE(send_failure) << "the client's sending failed after the handler was released";
    EXPECT_TRUE(eventually([&] { return probe->received == backpressure_messages; }, 60000ms))
        << probe->received << " of " << backpressure_messages << " messages received";
    EXPECT_EQ(probe->first_error.get(), "");
    std::cout << "[          ] the client had sent " << sent_while_paused << " of " << backpressure_messages
              << " messages when it stalled\n";
}

// ---------------------------------------------------------------------------
// Watching for a message with a time limit

struct TimedReceiver {
    std::atomic<int> expired{0};
    Shared<std::vector<std::string>> received;
};

constexpr int timed_messages = 60;

awaitable<void> receive_with_limit(std::shared_ptr<TimedReceiver> probe, ws::ConnectionPtr connection) {
    for (int got = 0; got < timed_messages;) {
        if (!co_await wait_ready(*connection, 50ms)) {
            ++probe->expired;
            continue;
        }
        auto message = connection->try_recv();
        if (!message) throw std::runtime_error("the watch ended with no message waiting");
        probe->received.update([&](auto& received) { received.push_back(std::move(message->data)); });
        ++got;
    }
}

TEST_P(WebSocketLayer, ExpiredWatchLosesNoMessage) {
    auto probe = std::make_shared<TimedReceiver>();
    ws::ServerSettings settings;
    settings.handler = ws::task_handler([probe](ws::ConnectionPtr connection, std::string) {
        return receive_with_limit(probe, std::move(connection));
    });
    start(settings);

    auto client = connect();
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Bursts and pauses on both sides of the 50 ms limit, so that messages
    // land before, during and right at the end of the timed waits.
    std::uniform_int_distribution<int> pause_ms(0, 120);
    std::bernoulli_distribution burst(0.3);
    std::vector<std::string> sent;
    for (int i = 0; i < timed_messages; ++i) {
        if (!burst(random)) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        sent.push_back("message " + std::to_string(i));
        client->send_text(sent.back());
    }

    ASSERT_TRUE(probe->received.wait_until([](const auto& received) { return received.size() == timed_messages; }))
        << probe->received.get().size() << " of " << timed_messages << " messages received";
    EXPECT_EQ(probe->received.get(), sent);
    EXPECT_GT(probe->expired, 0) << "no watch ever reached its limit, so the test proved nothing";
}

// Each connection's handler watches with the limit its client names, then
// says how the watch ended: "expired after N ms" or "ready".
awaitable<void> watch_for_named_limit(ws::ConnectionPtr connection) {
    const ws::Message named = co_await connection->recv();
    const auto limit = std::chrono::milliseconds(std::stoi(named.data));
    const auto started = Clock::now();
    const bool ready = co_await wait_ready(*connection, limit);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Made before the co_await: g++ 12 mishandles the temporaries of a
    // conditional inside one.
    std::string answer = ready ? "ready" : "expired after " + std::to_string(waited.count()) + " ms";
    co_await connection->send(message_of(std::move(answer)));
    for (;;) co_await connection->recv();
}

TEST_P(WebSocketLayer, WatchesOfManyConnectionsEachEndAtTheirOwnLimit) {
    ws::ServerSettings settings;
    settings.handler = ws::task_handler(
        [](ws::ConnectionPtr connection, std::string) { return watch_for_named_limit(std::move(connection)); });
    start(settings);

    // The server's connections share one timer: the longest limits are set
    // first, so every shorter one comes earlier than all that wait, and one
    // connection ends before its limit, so its deadline goes unreached.
    const std::vector<int> limits_ms{700, 600, 500, 400, 300, 200, 100};
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int limit : limits_ms) {
        clients.push_back(connect());
        clients.back()->send_text(std::to_string(limit));
    }
    auto leaving = connect();
    leaving->send_text("150");
    leaving->close_abruptly();

    // The shortest watch ends while the longest still waits (600 ms more).
    const std::size_t longest = 0, shortest = clients.size() - 1;
    std::vector<std::string> answers(clients.size());
    answers[shortest] = clients[shortest]->recv_text();
    EXPECT_FALSE(clients[longest]->recv(1ms)) << "the longest watch ended with the shortest";
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i != shortest) answers[i] = clients[i]->recv_text();
        int waited = -1;
        ASSERT_EQ(std::sscanf(answers[i].c_str(), "expired after %d ms", &waited), 1)
            << "limit " << limits_ms[i] << ": " << answers[i];
        EXPECT_GE(waited, limits_ms[i]) << "the watch ended before its limit";
    }
}

// ---------------------------------------------------------------------------
// Sending from many tasks at once

constexpr int sending_tasks = 50;
constexpr int messages_per_task = 100;
constexpr int ping_every = 10;

struct ManySenders {
    Shared<std::optional<std::vector<std::string>>> calls;  // in the order send() was called
    Shared<std::string> failure;
};

awaitable<void> send_numbered(ws::ConnectionPtr connection, int task, std::vector<std::string>& calls) {
    for (int i = 0; i < messages_per_task; ++i) {
        if (i % ping_every == ping_every / 2) co_await connection->ping();
        std::string text = std::to_string(task) + ":" + std::to_string(i);
        // Recorded in the same step as the call: the call is what fixes the order.
        calls.push_back(text);
        co_await connection->send(message_of(std::move(text), task % 2 == 1));
    }
}

awaitable<void> send_from_many_tasks(std::shared_ptr<ManySenders> probe, ws::ConnectionPtr connection) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> calls;
    int running = sending_tasks;
    asio::steady_timer all_done(executor, Clock::time_point::max());
    for (int task = 0; task < sending_tasks; ++task) {
        asio::co_spawn(executor, send_numbered(connection, task, calls), [&](std::exception_ptr error) {
            if (error) {
                probe->failure.update([&](std::string& failure) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                });
            }
            if (--running == 0) all_done.cancel();
        });
    }
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    probe->calls.update([&](auto& published) { published = std::move(calls); });
    // Stay open until the client has read everything and closes.
    for (;;) co_await connection->recv();
}

TEST_P(WebSocketLayer, ConcurrentSendsArriveCompleteInCallOrder) {
    auto probe = std::make_shared<ManySenders>();
    ws::ServerSettings settings;
    settings.handler = ws::task_handler([probe](ws::ConnectionPtr connection, std::string) {
        return send_from_many_tasks(probe, std::move(connection));
    });
    start(settings);

    auto client = connect();
    std::vector<std::string> wire;
    std::map<int, int> next_of_task;
    for (int k = 0; k < sending_tasks * messages_per_task; ++k) {
        auto message = client->recv();
        ASSERT_TRUE(message) << "only " << k << " messages arrived";
        const int task = std::stoi(message->data);
        const int number = std::stoi(message->data.substr(message->data.find(':') + 1));
        EXPECT_EQ(message->binary, task % 2 == 1) << message->data;
        EXPECT_EQ(number, next_of_task[task]++) << "out of order within task " << task;
        wire.push_back(std::move(message->data));
    }
    ASSERT_TRUE(probe->calls.wait_until([](const auto& calls) { return calls.has_value(); }));
    EXPECT_EQ(probe->failure.get(), "");
    EXPECT_EQ(wire, *probe->calls.get()) << "the order on the wire differs from the order of the calls";
    // Every ping was queued before a message of its task, so all have arrived.
    EXPECT_EQ(client->pings_received(), sending_tasks * messages_per_task / ping_every);
    EXPECT_EQ(client->close().code, 1000);
}

// ---------------------------------------------------------------------------
// Operations on a connection that has ended

struct Stash {
    ws::ConnectionPtr held;  // io thread only
    HandlerCounts counts;
};

awaitable<void> stash_then_receive(std::shared_ptr<Stash> stash, ws::ConnectionPtr connection, std::string path) {
    FinishGuard guard(stash->counts);
    stash->held = connection;
    if (path == "/return") co_return;
    for (;;) co_await connection->recv();
}

/// What each operation did on the held handle: the ConnectionClosed code and
/// reason, or "completed".
struct LateOutcome {
    std::vector<std::string> raised;
    bool close_completed = false;
};

std::string describe(const ws::ConnectionClosed& e) { return std::to_string(e.code()) + " '" + e.reason() + "'"; }

/// Waits until the layer has let go of the connection, then uses the last
/// handle left.
awaitable<LateOutcome> use_after_end(std::shared_ptr<Stash> stash) {
    for (const auto give_up = Clock::now() + 10s;
         !stash->held || stash->held.use_count() > 1 || stash->counts.finished == 0;) {
        if (Clock::now() > give_up)
            throw std::runtime_error("the layer still holds the ended connection (" +
                                     std::to_string(stash->held.use_count()) + " handles)");
        co_await sleep_for(5ms);
    }
    ws::ConnectionPtr connection = std::move(stash->held);
    LateOutcome outcome;
    const auto attempt = [&](awaitable<void> operation) -> awaitable<void> {
        try {
            co_await std::move(operation);
            outcome.raised.push_back("completed");
        } catch (const ws::ConnectionClosed& e) {
            outcome.raised.push_back(describe(e));
        }
    };
    co_await attempt(connection->send(message_of("late")));
    co_await attempt(connection->send(message_of("late", true)));
    co_await attempt(connection->ping());
    co_await attempt([](ws::ConnectionPtr c) -> awaitable<void> { co_await c->recv(); }(connection));
    co_await attempt([](ws::ConnectionPtr c) -> awaitable<void> {
        // The watch tells of the end at once; taking a message then fails.
        if (co_await wait_ready(*c, 1h)) c->try_recv();
    }(connection));
    co_await connection->close(1000, "late");
    outcome.close_completed = true;
    co_return outcome;
}

enum class Ending { client_close_frame, client_reset, handler_returns };

struct EndedCase {
    const char* name;
    Ending ending;
    std::string expected;  // code and reason as describe() writes them
};

void PrintTo(const EndedCase& c, std::ostream* out) { *out << c.name; }

class EndedConnection : public OverTransport<std::tuple<Transport, EndedCase>> {};

TEST_P(EndedConnection, EveryOperationOnTheLastHandleFailsAtOnce) {
    auto stash = std::make_shared<Stash>();
    ws::ServerSettings settings;
    settings.handler = ws::task_handler([stash](ws::ConnectionPtr connection, std::string path) {
        return stash_then_receive(stash, std::move(connection), std::move(path));
    });
    start(settings);

    const auto& c = std::get<1>(GetParam());
    auto client = connect(c.ending == Ending::handler_returns ? "/return" : "/");
    switch (c.ending) {
    case Ending::client_close_frame: client->close(4000, "bye"); break;
    case Ending::client_reset: client->close_abruptly(true); break;
    case Ending::handler_returns: EXPECT_EQ(client->wait_closed().code, 1000); break;
    }

    const auto outcome = run_on_io(use_after_end(stash));
    EXPECT_EQ(outcome.raised, std::vector<std::string>(5, c.expected));
    EXPECT_TRUE(outcome.close_completed);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndedConnection,
    ::testing::Combine(both_transports,
                       ::testing::Values(EndedCase{"client_close_frame", Ending::client_close_frame, "4000 'bye'"},
                                         EndedCase{"client_reset", Ending::client_reset, "1006 ''"},
                                         EndedCase{"handler_returns", Ending::handler_returns, "1000 ''"})),
    case_test_name<EndedCase>);

// ---------------------------------------------------------------------------
// The request hook and requests that are no valid upgrade

struct SeenRequest {
    std::string path;
    ws::HttpHeaders headers;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        return std::nullopt;
    }
};

struct HookProbe {
    Shared<std::vector<SeenRequest>> requests;
    Shared<std::vector<std::string>> handler_paths;
};

awaitable<ws::RequestVerdict> recording_hook(std::shared_ptr<HookProbe> probe, std::string path,
                                             ws::HttpHeaders headers) {
    probe->requests.update([&](auto& requests) { requests.push_back(SeenRequest{path, headers}); });
    if (path == "/answered") co_return ws::HttpResponse{200, {{"X-Hook", "answered"}}, "answered by the hook\n"};
    if (path == "/failing") throw std::runtime_error("the hook fails on purpose");
    co_return std::nullopt;
}

awaitable<void> record_path(std::shared_ptr<HookProbe> probe, ws::ConnectionPtr connection, std::string path) {
    probe->handler_paths.update([&](auto& paths) { paths.push_back(path); });
    co_await connection->send(message_of("handler for " + path));
    for (;;) co_await connection->recv();
}

struct HookCase {
    const char* name;
    std::string target;
    bool upgrade_headers;
    std::string extra_headers;  // raw lines, each ending in CRLF
    unsigned status;
    std::string body;  // empty: not checked
};

void PrintTo(const HookCase& c, std::ostream* out) { *out << c.name; }

template <class Param>
class HookedServerOver : public OverTransport<Param> {
protected:
    void SetUp() override {
        ws::ServerSettings settings;
        settings.process_request = [probe = probe_](std::string path, ws::HttpHeaders headers, ws::RemoteAddress) {
            return recording_hook(probe, std::move(path), std::move(headers));
        };
        settings.handler = ws::task_handler([probe = probe_](ws::ConnectionPtr connection, std::string path) {
            return record_path(probe, std::move(connection), std::move(path));
        });
        this->start(settings);
    }

    std::shared_ptr<HookProbe> probe_ = std::make_shared<HookProbe>();
};

class HookedServer : public HookedServerOver<Transport> {};
class RequestHook : public HookedServerOver<std::tuple<Transport, HookCase>> {};

TEST_P(RequestHook, AnsweredOrRefusedRequestGetsOneHttpReplyAndNoHandler) {
    const auto& c = std::get<1>(GetParam());
    std::string request = "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\nX-Probe: " + c.name + "\r\n";
    if (c.upgrade_headers) request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += c.extra_headers + "\r\n";

    RawSocket socket("127.0.0.1", port(), raw_tls());
    socket.send(request);
    const auto bytes = socket.read_to_end();
    ASSERT_TRUE(bytes) << "the server kept the connection open after its reply";
    const auto reply = parse_reply(*bytes);
    EXPECT_EQ(reply.status, c.status) << *bytes;
    if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
        EXPECT_NE(reply.head.find("X-Hook: answered"), std::string::npos) << reply.head;
    }

    const auto requests = probe_->requests.get();
    ASSERT_EQ(requests.size(), 1u) << "the hook must see the request exactly once";
    EXPECT_EQ(requests[0].path, c.target);
    EXPECT_EQ(requests[0].header("X-Probe"), c.name);
    EXPECT_EQ(probe_->handler_paths.get(), std::vector<std::string>{});
}

const std::string key_and_version = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHook,
    ::testing::Combine(
        both_transports,
        ::testing::Values(
            HookCase{"hook_answers_plain_request", "/answered", false, "", 200, "answered by the hook\n"},
            // The hook is asked before the upgrade is judged, so it wins over a valid one.
            HookCase{"hook_answers_valid_upgrade", "/answered", true, key_and_version, 200, "answered by the hook\n"},
            HookCase{"hook_fails", "/failing", true, key_and_version, 500, ""},
            HookCase{"no_upgrade_asked", "/plain", false, "", 426, ""},
            HookCase{"upgrade_without_key", "/ws", true, "Sec-WebSocket-Version: 13\r\n", 400, ""},
            HookCase{"upgrade_of_unsupported_version", "/ws", true,
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426, ""})),
    case_test_name<HookCase>);

TEST_P(HookedServer, UnansweredUpgradeGoesOnToTheHandlerWithThePath) {
    auto client = connect("/room/7?x=1");
    EXPECT_EQ(client->recv_text(), "handler for /room/7?x=1");

    const auto requests = probe_->requests.get();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/room/7?x=1");
    EXPECT_EQ(requests[0].header("Upgrade"), "websocket");
    EXPECT_TRUE(requests[0].header("Sec-WebSocket-Key"));
    EXPECT_EQ(probe_->handler_paths.get(), std::vector<std::string>{"/room/7?x=1"});
}

// Admission: the hook sees the socket's peer, may name the client behind it
// and hand the handler a context, whose release marks the connection's end.

struct AdmissionProbe {
    Shared<std::vector<std::string>> peers_seen;  // host:port as the hook saw them
    std::atomic<int> contexts_released{0};
};

struct AdmissionContext {
    AdmissionContext(std::string l, std::shared_ptr<AdmissionProbe> p) : label(std::move(l)), probe(std::move(p)) {}
    ~AdmissionContext() { ++probe->contexts_released; }

    std::string label;
    std::shared_ptr<AdmissionProbe> probe;
};

awaitable<ws::RequestVerdict> admitting_hook(std::shared_ptr<AdmissionProbe> probe, std::string path,
                                             ws::RemoteAddress peer) {
    probe->peers_seen.update([&](auto& peers) { peers.push_back(peer.host + ":" + std::to_string(peer.port)); });
    ws::RequestVerdict verdict;
    if (path == "/relayed") {
        ws::RemoteAddress client;
        client.host = "203.0.113.7";
        client.port = 0;
        verdict.client = client;
    }
    if (path != "/plain") verdict.context = std::make_shared<const AdmissionContext>(path, probe);
    co_return verdict;
}

awaitable<void> report_admission(ws::ConnectionPtr connection, std::shared_ptr<const void> context) {
    // Built outside the co_await: g++ 12 mishandles temporaries of a
    // conditional inside one.
    std::string report = connection->remote_address().host + " ";
    if (context)
        report += static_cast<const AdmissionContext*>(context.get())->label;
    else
        report += "no context";
    context.reset();  // the layer keeps its own reference until the handler is done
    co_await connection->send(message_of(std::move(report)));
    for (;;) co_await connection->recv();
}

class AdmittingServer : public WebSocketLayer {
protected:
    void SetUp() override {
        ws::ServerSettings settings;
        settings.process_request = [probe = probe_](std::string path, ws::HttpHeaders, ws::RemoteAddress peer) {
            return admitting_hook(probe, std::move(path), std::move(peer));
        };
        settings.handler = [](ws::ConnectionPtr connection, std::string, std::shared_ptr<const void> context,
                              ws::HandlerDone done) {
            auto executor = connection->get_executor();
            asio::co_spawn(executor, report_admission(std::move(connection), std::move(context)),
                           [done = std::move(done)](std::exception_ptr error) { done(error); });
        };
        start(settings);
    }

    std::shared_ptr<AdmissionProbe> probe_ = std::make_shared<AdmissionProbe>();
};

TEST_P(AdmittingServer, HookSeesThePeerNamesTheClientAndItsContextLastsUntilTheConnectionEnds) {
    auto relayed = connect("/relayed");
    EXPECT_EQ(relayed->recv_text(), "203.0.113.7 /relayed");
    auto direct = connect("/direct");
    EXPECT_EQ(direct->recv_text(), "127.0.0.1 /direct");
    auto plain = connect("/plain");
    EXPECT_EQ(plain->recv_text(), "127.0.0.1 no context");

    const auto peers = probe_->peers_seen.get();
    ASSERT_EQ(peers.size(), 3u);
    for (const auto& peer : peers) EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
    // The handlers dropped their copies at once; the connections still hold theirs.
    EXPECT_EQ(probe_->contexts_released.load(), 0);

    relayed->close();
    EXPECT_TRUE(eventually([&] { return probe_->contexts_released.load() == 1; }));
    direct->close();
    EXPECT_TRUE(eventually([&] { return probe_->contexts_released.load() == 2; }));
}

// ---------------------------------------------------------------------------
// Limits: UTF-8, message size, opening handshake, unresponsive peers

template <class Param>
class LimitsOver : public OverTransport<Param> {
protected:
    void SetUp() override {
        ws::ServerSettings settings;
        settings.handler = echo_handler(counts_);
        settings.handshake_timeout = 300ms;
        settings.idle_timeout = 1s;
        this->start(settings);
    }

    std::shared_ptr<HandlerCounts> counts_ = std::make_shared<HandlerCounts>();
};

class Limits : public LimitsOver<Transport> {};

struct MessageCase {
    const char* name;
    std::string data;
    bool binary;
    std::optional<std::uint16_t> close_code;  // none: echoed back
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class MessageLimits : public LimitsOver<std::tuple<Transport, MessageCase>> {};

TEST_P(MessageLimits, MessageIsEchoedOrRefusedWithItsCloseCode) {
    const auto& c = std::get<1>(GetParam());
    auto client = connect();
    try {
        c.binary ? client->send_binary(c.data) : client->send_text(c.data);
    } catch (const ConnectionEnded&) {
        // the server may end the connection before the whole message is written
    }
    if (!c.close_code) {
        auto echoed = client->recv();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->binary, c.binary);
        EXPECT_TRUE(echoed->data == c.data) << "the echo differs (" << echoed->data.size() << " bytes)";
        return;
    }
    EXPECT_EQ(client->wait_closed().code, *c.close_code);
}

constexpr std::size_t one_mib = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLimits,
    ::testing::Combine(
        both_transports,
        ::testing::Values(MessageCase{"valid_utf8_text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false,
                                      std::nullopt},
                          MessageCase{"invalid_utf8_text", "ab\xC3\x28", false, 1007},
                          MessageCase{"truncated_utf8_text", "ab\xE2\x82", false, 1007},
                          MessageCase{"binary_is_not_utf8_checked", "ab\xC3\x28", true, std::nullopt},
                          MessageCase{"binary_of_exactly_1_mib", std::string(one_mib, 'b'), true, std::nullopt},
                          MessageCase{"text_of_exactly_1_mib", std::string(one_mib, 't'), false, std::nullopt},
                          MessageCase{"binary_of_1_mib_and_1", std::string(one_mib + 1, 'b'), true, 1009},
                          MessageCase{"text_of_1_mib_and_1", std::string(one_mib + 1, 't'), false, 1009})),
    case_test_name<MessageCase>);

// ---------------------------------------------------------------------------
// Many frames in one write: the layer reads ahead of Beast on a busy socket

/// One client frame, masked as a client must.
std::string client_frame(unsigned opcode, bool fin, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
    }
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

struct ServerFrame {
    unsigned opcode;
    std::string payload;
};

/// Splits the server's (unmasked, unfragmented) frames.
std::vector<ServerFrame> server_frames(std::string_view bytes) {
    std::vector<ServerFrame> frames;
    while (bytes.size() >= 2) {
        const unsigned opcode = static_cast<unsigned char>(bytes[0]) & 0x0F;
        std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
        std::size_t at = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra) {
            if (bytes.size() < at + extra) break;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
            at += extra;
        }
        if (bytes.size() < at + length) break;
        frames.push_back({opcode, std::string(bytes.substr(at, length))});
        bytes.remove_prefix(at + length);
    }
    return frames;
}

TEST_P(Limits, FramesSentInOneWriteAreAllServedInOrder) {
    // Sizes on both sides of Beast's 1536-byte reads, 16- and 64-bit
    // lengths, a message whose first fragment is empty, a ping in between.
    const std::vector<std::string> messages = {"a",
                                               std::string(125, 'b'),
                                               std::string(126, 'c'),
                                               std::string(1535, 'd'),
                                               std::string(1536, 'e'),
                                               std::string(1537, 'f'),
                                               std::string(4096, 'g'),
                                               std::string(70000, 'h'),
                                               "ij"};
    std::string burst;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        burst += client_frame(0x1, true, messages[i]);
        if (i == 3) burst += client_frame(0x9, true, "ping");
    }
    burst += client_frame(0x1, false, "") + client_frame(0x0, false, "i") + client_frame(0x0, true, "j");

    // Then either a close once every echo is in (the close ends the sending
    // too, so it must not overtake them), or a text that is no UTF-8 in the
    // same write, which ends the connection before the message behind it.
    for (const bool ends_with_bad_text : {false, true}) {
        SCOPED_TRACE(ends_with_bad_text ? "ends with a text that is no UTF-8" : "ends with a close");
        auto socket = raw_websocket(port(), raw_tls());
        std::string bytes;
        if (ends_with_bad_text) {
            socket->send(burst + client_frame(0x1, true, "ab\xC3\x28") + client_frame(0x1, true, "never echoed"));
        } else {
            socket->send(burst);
            bytes = socket->read_through("\x81\x02ij");
            socket->send(client_frame(0x8, true, std::string("\x03\xE8", 2)));
        }
        const auto rest = socket->read_to_end();
        ASSERT_TRUE(rest) << "the server did not end the connection";
        bytes += *rest;

        std::vector<std::string> echoed;
        std::vector<std::string> pongs;
        std::optional<unsigned> close_code;
        for (const ServerFrame& frame : server_frames(bytes)) {
            if (frame.opcode == 0x1) echoed.push_back(frame.payload);
            if (frame.opcode == 0xA) pongs.push_back(frame.payload);
            if (frame.opcode == 0x8 && frame.payload.size() >= 2)
                close_code =
                    static_cast<unsigned char>(frame.payload[0]) << 8 | static_cast<unsigned char>(frame.payload[1]);
        }
        // After a failure the server sends nothing more, so the echoes of
        // the last messages before it may be missing; none is out of order.
        if (!ends_with_bad_text) {
            EXPECT_EQ(echoed.size(), messages.size());
        }
        ASSERT_LE(echoed.size(), messages.size());
        for (std::size_t i = 0; i < echoed.size(); ++i)
            EXPECT_TRUE(echoed[i] == messages[i])
                << "message " << i << " came back as " << echoed[i].size() << " bytes";
        EXPECT_EQ(pongs, std::vector<std::string>{"ping"});
        EXPECT_EQ(close_code, ends_with_bad_text ? 1007u : 1000u);
    }
}

TEST_P(Limits, OpeningHandshakeHasATimeLimit) {
    // Silent, half a request line, and a request without its final blank line;
    // over TLS also a silent TCP connection and half a ClientHello.
    const std::string unfinished = upgrade_request.substr(0, upgrade_request.size() - 2);
    struct Opening {
        bool over_tls;  // the TLS handshake is done, when the transport has one
        std::string sent;
    };
    std::vector<Opening> openings = {{true, ""}, {true, "GET / HT"}, {true, unfinished}};
    if (tls()) {
        openings.push_back({false, ""});
        openings.push_back({false, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)});
    }
    for (const auto& [over_tls, sent] : openings) {
        SCOPED_TRACE(std::string(over_tls ? "" : "before TLS, ") + "sent '" + sent + "'");
        RawSocket socket("127.0.0.1", port(), over_tls ? raw_tls() : std::nullopt);
        if (!sent.empty()) socket.send(sent);
        const auto rest = socket.read_to_end();
        ASSERT_TRUE(rest) << "the server kept an unfinished opening handshake open";
        EXPECT_EQ(*rest, "");
    }
    EXPECT_EQ(counts_->started, 0);
}

TEST_P(Limits, PeerThatStopsAnsweringIsClosedAfterTheIdleTimeout) {
    auto socket = raw_websocket(port(), raw_tls());
    // Never answers: the layer pings, then gives up.
    const auto bytes = socket->read_to_end();
    ASSERT_TRUE(bytes) << "the server kept a silent peer's connection open";
    ASSERT_GE(bytes->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*bytes)[0]), 0x89) << "the first frame should be a ping";
    EXPECT_TRUE(eventually([&] { return counts_->finished == 1; })) << "the handler never saw the end";
}

TEST_P(Limits, PeerThatAnswersPingsStaysOpenPastTheIdleTimeout) {
    auto client = connect();
    // Three idle periods without a message; the client answers pings meanwhile.
    EXPECT_FALSE(client->recv(3s));
    EXPECT_FALSE(client->is_closed());
    EXPECT_GE(client->pings_received(), 1);
    client->send_text("still here");
    EXPECT_EQ(client->recv_text(), "still here");
}

// ---------------------------------------------------------------------------
// Closing and starting again

struct ClosingCounts {
    int started = 0;
    int finished = 0;
};

TEST_P(WebSocketLayer, CloseEndsEverythingAndTheListenerStartsAgainOnThePort) {
    StderrCapture records;
    auto counts = std::make_shared<HandlerCounts>();
    ws::ServerSettings settings;
    settings.handler = echo_handler(counts);
    const std::string listening = "server listening on ";

    std::uint16_t port = 0;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE("start " + std::to_string(cycle));
        start(settings, "", port);
        port = this->port();

        // One acceptor per family, one record each per start.
        ASSERT_TRUE(records.wait_for_lines(listening, 2 * cycle));
        const auto lines = records.lines_starting_with(listening);
        EXPECT_EQ(lines.size(), 2u * cycle);
        const std::set<std::string> latest(lines.end() - std::min<std::size_t>(2, lines.size()), lines.end());
        const std::set<std::string> expected = {listening + "0.0.0.0:" + std::to_string(port),
                                                listening + "[::]:" + std::to_string(port)};
        EXPECT_EQ(latest, expected);

        std::vector<std::unique_ptr<WsClient>> clients;
        for (const char* host : {"127.0.0.1", "::1"}) {
            clients.push_back(WsClient::connect(host, port, "/", tls()));
            clients.back()->send_text(host);
            EXPECT_EQ(clients.back()->recv_text(), host);
        }
        RawSocket in_handshake("127.0.0.1", port);

        // The clients must keep answering meanwhile: the closing handshakes
        // wait for their replies.
        auto closing = spawn_on_io(
            [](std::unique_ptr<ws::Server> server, std::shared_ptr<HandlerCounts> counts) -> awaitable<ClosingCounts> {
                server->close();
                co_await server->wait_closed();
                co_return ClosingCounts{counts->started, counts->finished};
            }(std::move(server_), counts));
        for (auto& client : clients) EXPECT_EQ(client->wait_closed().code, 1001);
        EXPECT_TRUE(in_handshake.read_to_end()) << "a connection in its opening handshake was left open";
        ASSERT_EQ(closing.wait_for(hang_limit), std::future_status::ready) << "wait_closed() never completed";
        const auto counts_at_close = closing.get();
        EXPECT_EQ(counts_at_close.started, 2 * cycle);
        EXPECT_EQ(counts_at_close.finished, counts_at_close.started)
            << "wait_closed completed before every connection task had finished";

        for (const char* host : {"127.0.0.1", "::1"}) {
            RawSocket late(host, port);
            EXPECT_EQ(late.connect_error(), ECONNREFUSED) << host << " still accepts after close()";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketLayer, both_transports, transport_test_name);
INSTANTIATE_TEST_SUITE_P(Transports, HookedServer, both_transports, transport_test_name);
INSTANTIATE_TEST_SUITE_P(Transports, Limits, both_transports, transport_test_name);
INSTANTIATE_TEST_SUITE_P(Transports, AdmittingServer, both_transports, transport_test_name);

// ---------------------------------------------------------------------------
// A peer that stops reading holds the sender back

struct SlowReaderProbe {
    std::atomic<int> sent{0};  // sends completed
};

constexpr int slow_reader_messages = 1000;
constexpr std::size_t slow_reader_size = 64 * 1024;

awaitable<void> send_until_held_back(std::shared_ptr<SlowReaderProbe> probe, ws::ConnectionPtr connection) {
    for (int i = 0; i < slow_reader_messages; ++i) {
        co_await connection->send(message_of(numbered_payload(i, slow_reader_size), true));
        ++probe->sent;
    }
    for (;;) co_await connection->recv();
}

TEST_P(WebSocketLayer, PeerThatStopsReadingHoldsTheSenderBackAndLosesNothing) {
    auto probe = std::make_shared<SlowReaderProbe>();
    ws::ServerSettings settings;
    settings.handler = ws::task_handler([probe](ws::ConnectionPtr connection, std::string) {
        return send_until_held_back(probe, std::move(connection));
    });
    start(settings);

    auto client = connect();
    // The client reads nothing until the sender's progress has stood still.
    int last = -1;
    auto still_since = Clock::now();
    for (const auto give_up = Clock::now() + 8s; Clock::now() < give_up && probe->sent < slow_reader_messages;) {
        std::this_thread::sleep_for(100ms);
        if (probe->sent != last) {
            last = probe->sent;
            still_since = Clock::now();
        } else if (Clock::now() - still_since >= 1s) {
            break;
        }
    }
    EXPECT_LT(probe->sent, slow_reader_messages / 2) << "the sends went on while the peer read nothing";
    for (int i = 0; i < slow_reader_messages; ++i) {
        auto message = client->recv();
        ASSERT_TRUE(message) << "only " << i << " messages arrived";
        ASSERT_TRUE(message->binary && message->data == numbered_payload(i, slow_reader_size))
            << "message " << i << " arrived as '" << message->data.substr(0, 16) << "...'";
    }
    EXPECT_TRUE(eventually([&] { return probe->sent == slow_reader_messages; }));
}

// ---------------------------------------------------------------------------
// TLS only: session resumption, and peers that break the TLS session

class TlsSessions : public LayerFixture, public ::testing::WithParamInterface<std::tuple<KeyKind, int>> {
protected:
    void SetUp() override {
        transport_ = Transport::tls;
        ws::ServerSettings settings;
        settings.handler = echo_handler(counts_);
        settings.tls = server_tls_context(std::get<0>(GetParam()));
        start(settings);
    }

    std::shared_ptr<HandlerCounts> counts_ = std::make_shared<HandlerCounts>();
};

TEST_P(TlsSessions, SecondConnectionResumesTheSessionOfTheFirst) {
    const int version = std::get<1>(GetParam());
    SSL_SESSION* session = nullptr;
    {
        auto first = raw_websocket(port(), TlsOptions{nullptr, version});
        EXPECT_EQ(SSL_version(first->ssl()), version);
        EXPECT_FALSE(SSL_session_reused(first->ssl()));
        first->send(client_frame(0x1, true, "first"));
        first->read_through("first");  // a TLS 1.3 ticket has come with it at the latest
        session = SSL_get1_session(first->ssl());
        first->send_close_notify();
    }
    ASSERT_TRUE(session);
    ASSERT_TRUE(SSL_SESSION_is_resumable(session)) << "the server gave no session to resume";
    auto second = raw_websocket(port(), TlsOptions{session, version});
    SSL_SESSION_free(session);
    EXPECT_TRUE(SSL_session_reused(second->ssl())) << "the second handshake was a full one";
    second->send(client_frame(0x1, true, "second"));
    EXPECT_NE(second->read_through("second").find("second"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(KeysAndVersions, TlsSessions,
                         ::testing::Combine(::testing::Values(KeyKind::ecdsa_p256, KeyKind::rsa_2048),
                                            ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION)),
                         [](const auto& info) {
                             return std::string(name_of(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) == TLS1_3_VERSION ? "_tls1_3" : "_tls1_2");
                         });

class TlsPeers : public LayerFixture {
protected:
    void SetUp() override {
        transport_ = Transport::tls;
        ws::ServerSettings settings;
        settings.handler = echo_handler(counts_);
        start(settings);
    }

    std::shared_ptr<HandlerCounts> counts_ = std::make_shared<HandlerCounts>();
};

TEST_F(TlsPeers, ClosingHandshakeEndsTheTlsSessionWithCloseNotify) {
    // Closed by the peer, then by the server as the listener closes.
    for (const bool server_closes : {false, true}) {
        SCOPED_TRACE(server_closes ? "the server closes" : "the peer closes");
        auto socket = raw_websocket(port(), TlsOptions{});
        socket->send(client_frame(0x1, true, "hello"));
        socket->read_through("hello");
        std::future<void> closing;
        if (server_closes) {
            closing = spawn_on_io([](std::unique_ptr<ws::Server> server) -> awaitable<void> {
                server->close();
                co_await server->wait_closed();
            }(std::move(server_)));
        } else {
            socket->send(client_frame(0x8, true, std::string("\x03\xE8", 2)));
        }
        socket->read_through("\x88\x02\x03");  // the server's close frame, 1000 or 1001
        if (server_closes) socket->send(client_frame(0x8, true, std::string("\x03\xE9", 2)));
        EXPECT_TRUE(socket->read_to_end()) << "the server kept the connection open";
        EXPECT_TRUE(socket->got_close_notify()) << "the TLS session ended without close_notify";
        // The server's teardown waits for the peer's end, as over plain TCP.
        socket.reset();
        if (closing.valid()) EXPECT_EQ(closing.wait_for(hang_limit), std::future_status::ready);
    }
}

TEST_F(TlsPeers, AlertOrGarbageAfterTheHandshakeEndsOnlyThatConnection) {
    auto bystander = connect();
    struct Breach {
        const char* name;
        std::string bytes;  // sent around TLS; empty: a close_notify inside it
    };
    const std::vector<Breach> breaches = {
        {"fatal alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
        {"garbage", "GET / this is no TLS record\r\n\r\n"},
        {"close_notify without a WebSocket close", ""},
    };
    int ended = 0;
    for (const Breach& breach : breaches) {
        SCOPED_TRACE(breach.name);
        auto socket = raw_websocket(port(), TlsOptions{});
        socket->send(client_frame(0x1, true, "before"));
        socket->read_through("before");
        if (breach.bytes.empty())
            socket->send_close_notify();
        else
            socket->send_bypassing_tls(breach.bytes);
        EXPECT_TRUE(socket->read_to_end()) << "the server kept the connection open";
        ++ended;
        EXPECT_TRUE(eventually([&] { return counts_->finished == ended; })) << "the handler never saw the end";
        bystander->send_text(breach.name);
        EXPECT_EQ(bystander->recv_text(), breach.name);
    }
    auto late = connect();
    late->send_text("late");
    EXPECT_EQ(late->recv_text(), "late");
}

}  // namespace
