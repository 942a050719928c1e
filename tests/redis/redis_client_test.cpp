// The Redis client layer against a real redis-server, plain and over TLS:
// replies of each type, order, binary payloads, time-outs, connect failures,
// a server that goes away, and publish/subscribe across two connections.
//
// (Inside coroutines the arguments are named arrays: g++ 12 rejects a braced
// list there.)

#include "redis/connection.hpp"
#include "redis/subscriber.hpp"
#include "support/ports.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Error;
using redis::Reply;
using support::run_awaitable;

// Runs the client layer against a live redis-server, once over a plain socket and once over TLS.
// The small builders below make the expected Reply values, so that whole replies can be compared
// with EXPECT_EQ. The fixture starts the server, owns the io_context, and blocks on run_awaitable
// for each open or command. Tests that need commands in flight at the same time start coroutines
// with co_spawn and detached. They then run the io_context in short sleep_for steps until a
// counter or a captured value shows the work is done.
Reply status(std::string text) { return {Reply::Type::status, std::move(text), 0, {}}; }
Reply string(std::string text) { return {Reply::Type::string, std::move(text), 0, {}}; }
Reply integer(long long value) { return {Reply::Type::integer, {}, value, {}}; }
// A default-constructed Reply is what the tests compare with a nil reply, such as GET on a missing
// key or a Lua false.
Reply nil() { return {}; }
Reply array(std::vector<Reply> elements) { return {Reply::Type::array, {}, 0, std::move(elements)}; }

// Suspends only this coroutine, so the io_context keeps running other handlers while polling loops
// wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// The kind and text of the Error `task` throws; fails the test if none.
template <class T>
std::pair<Error::Kind, std::string> error_of(asio::io_context& io, asio::awaitable<T> task) {
    try {
        run_awaitable(io, std::move(task));
    } catch (const Error& e) {
        return {e.kind(), e.what()};
    }
    // Reached only when the task completes normally; ADD_FAILURE is non-fatal, so the caller's own
    // checks still run and report. Exceptions other than redis::Error pass through to the test.
    ADD_FAILURE() << "no redis::Error was thrown";
    return {};
}

/// The same cases over a plain socket and over TLS: one code path carries both.
enum class Wire { plain, tls };

// Each TEST_P below runs once per Wire value, with a fresh server, CA and io_context each time.
class RedisClient : public ::testing::TestWithParam<Wire> {
protected:
    // GetParam is already usable in the constructor, so the server is started with or without TLS
    // before any test body runs.
    RedisClient() : redis_server(setup()) {}
    support::RedisSetup setup() const {
        support::RedisSetup setup;
        // Only the TLS wire hands the server the test CA; the plain wire keeps the default setup.
        if (GetParam() == Wire::tls) setup.tls_ca = &ca;
        return setup;
    }
    /// The server's endpoint at another port.
    redis::Endpoint at_port(std::uint16_t port) const {
        auto endpoint = redis_server.endpoint();
        endpoint.port = port;
        return endpoint;
    }

    // Blocks until the connection is open; db picks the database of the endpoint, 0 unless a test
    // asks for another.
    std::unique_ptr<redis::Connection> open(redis::Options options = {}, int db = 0) {
        return run_awaitable(io, redis::Connection::open(redis_server.endpoint(db), options));
    }
    Reply run(redis::Connection& connection, std::vector<std::string> argv) {
        // The strings are passed as parameters of the immediately invoked coroutine lambda.
        // Parameters are copied into the coroutine frame, while lambda captures would dangle once
        // the temporary lambda is destroyed. The string_view array is then built inside the frame,
        // where the strings it points at live.
        return run_awaitable(io, [](redis::Connection& c, std::vector<std::string> args) -> asio::awaitable<Reply> {
            std::vector<std::string_view> views(args.begin(), args.end());
            co_return co_await c.command(views);
        }(connection, std::move(argv)));
    }

    // Declared before redis_server because setup() takes its address while redis_server is being
    // initialised; members are built in declaration order.
    support::TestCa ca;
    support::RedisServer redis_server;
    asio::io_context io;
};

TEST_P(RedisClient, RepliesOfEachType) {
    auto connection = open();
    struct Case {
        std::vector<std::string> argv;
        Reply expected;
    };
    // Covers an empty string next to non-empty ones, an empty array distinct from nil, and a Lua
    // script whose reply nests an array, turns false into nil and returns a status.
    const Case cases[] = {
        {{"SET", "k", "v"}, status("OK")},
        {{"GET", "k"}, string("v")},
        {{"GET", "missing"}, nil()},
        {{"INCRBY", "n", "-7"}, integer(-7)},
        {{"RPUSH", "list", "a", "", "c"}, integer(3)},
        {{"LRANGE", "list", "0", "-1"}, array({string("a"), string(""), string("c")})},
        {{"LRANGE", "missing", "0", "-1"}, array({})},
        {{"EVAL", "return {1, {'x', false}, redis.status_reply('FINE')}", "0"},
         array({integer(1), array({string("x"), nil()}), status("FINE")})},
    };
    // Streaming the command name labels each failing case.
    for (const auto& c : cases) EXPECT_EQ(run(*connection, c.argv), c.expected) << c.argv[0];

    // An error reply comes back as a Reply with is_error set rather than as a thrown Error.
    const auto error = run(*connection, {"INCR", "k"});
    EXPECT_TRUE(error.is_error());
    EXPECT_EQ(error.text, "ERR value is not an integer or out of range");
    EXPECT_EQ(run(*connection, {"PING"}), status("PONG")) << "an error reply leaves the connection usable";
}

TEST_P(RedisClient, BinaryPayloadsOfEverySizeRoundTrip) {
    auto connection = open();
    std::string all_bytes;
    // Every byte value 0 to 255 once, so any byte the encoder or parser mishandles shows up.
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    // Larger than the socket buffers: the write waits for room and the
    // reply comes in many reads.
    std::string large(8 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 >> 3);

    // The third value looks like protocol framing, so a parser that scanned the payload for
    // delimiters instead of trusting the length would break. The four sizes are 0, 256, 10 and
    // 8388608.
    for (const std::string& value : {std::string(), all_bytes, std::string("\r\n$3\r\n*1\r\n"), large}) {
        // Appending the size gives each value its own key.
        const std::string key = "key\0\r\n" + std::to_string(value.size());
        EXPECT_EQ(run(*connection, {"SET", key, value}), status("OK"));
        const auto got = run(*connection, {"GET", key});
        EXPECT_EQ(got.type, Reply::Type::string);
        // Compared with == so that a mismatch reports only the size and not megabytes of bytes.
        EXPECT_TRUE(got.text == value) << "value of " << value.size() << " bytes";
    }
}

TEST_P(RedisClient, RepliesComeInTheOrderCommandsWereIssued) {
    auto connection = open();
    // 2000 INCRs on one counter. Coroutine i should see i + 1, which holds only if its command
    // went out i-th and its reply was matched back to it.
    constexpr int count = 2000;
    std::vector<long long> seen(count, 0);
    int finished = 0;
    // Many coroutines issuing at once: their commands share writes, and each
    // must get its own reply.
    for (int i = 0; i < count; ++i)
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                const std::string_view incr[] = {"INCR", "counter"};
                const auto reply = co_await connection->command(incr);
                seen[i] = reply.integer;
                ++finished;
            },
            asio::detached);
    // Fire-and-forget commands keep their place in the order too.
    for (int i = 0; i < count; ++i) connection->send({"RPUSH", "sent", std::to_string(i)});
    // Drives the io_context until every spawned coroutine has stored its reply.
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        while (finished < count) co_await sleep_for(1ms);
    }());
    // ASSERT stops at the first wrong value instead of printing up to 2000 failures.
    for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], i + 1) << "coroutine " << i;

    // This command is queued behind all the sends, so by its reply every RPUSH has been applied.
    const auto sent = run(*connection, {"LRANGE", "sent", "0", "-1"});
    ASSERT_EQ(sent.elements.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(sent.elements[i].text, std::to_string(i));
}

TEST_P(RedisClient, CommandsIssuedInOneHandlerLeaveInOneWrite) {
    auto connection = open();
    // A round trip first, so any writes made while opening are already counted in before.
    EXPECT_EQ(run(*connection, {"PING"}), status("PONG"));
    const auto before = connection->writes();
    std::vector<std::string> replies;
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        // No co_await separates the 100 sends from the GET, so all 101 commands are queued within
        // one handler.
        for (int i = 0; i < 100; ++i) connection->send({"SET", "k" + std::to_string(i), std::to_string(i)});
        const std::string_view get[] = {"GET", "k99"};
        replies.push_back((co_await connection->command(get)).text);
    }());
    // Reading back k99 also shows that the sends queued ahead of the GET were applied first.
    EXPECT_EQ(replies, std::vector<std::string>{"99"});
    // Exactly one socket write for all 101 commands.
    EXPECT_EQ(connection->writes() - before, 1u);
}

TEST_P(RedisClient, SelectsTheDatabaseOfTheEndpoint) {
    auto in_db3 = open({}, 3);
    auto in_db0 = open();
    EXPECT_EQ(run(*in_db3, {"SET", "k", "3"}), status("OK"));
    // The key set through database 3 is invisible from database 0.
    EXPECT_EQ(run(*in_db0, {"GET", "k"}), nil());
    EXPECT_EQ(run(*in_db3, {"GET", "k"}), string("3"));

    // Database 99 is expected to be out of range on the test server, so open fails at the select
    // step and reports it as connect_failed.
    const auto [kind, what] = error_of(io, redis::Connection::open(redis_server.endpoint(99)));
    EXPECT_EQ(kind, Error::Kind::connect_failed);
    // find rather than equality, so that the message may carry further detail after the address.
    EXPECT_NE(what.find("cannot select database 99 of Redis at " + redis_server.endpoint(99).to_string()),
              std::string::npos)
        << what;
}

TEST_P(RedisClient, ScriptsRunBySha1AndAreLoadedWhenRedisLacksThem) {
    auto connection = open();
    // The first argument is the script's name; sha1() is compared below with the digest Redis
    // itself computes.
    const redis::Script script("add", "return redis.call('INCRBY', KEYS[1], ARGV[1])");
    const auto eval = [&](std::string amount) {
        return run_awaitable(io,
                             [](redis::Connection& c, const redis::Script& s, std::string a) -> asio::awaitable<Reply> {
                                 const std::string_view keys[] = {"total"};
                                 const std::string_view args[] = {a};
                                 co_return co_await c.eval(s, keys, args);
                             }(*connection, script, std::move(amount)));
    };
    EXPECT_EQ(eval("2"), integer(2));                                // NOSCRIPT, then EVAL
    EXPECT_EQ(eval("3"), integer(5));                                // EVALSHA
    EXPECT_EQ(run(*connection, {"SCRIPT", "FLUSH"}), status("OK"));  // as after a restart of Redis
    EXPECT_EQ(eval("4"), integer(9));
    const auto exists = run(*connection, {"SCRIPT", "EXISTS", script.sha1()});
    // SCRIPT EXISTS answers one integer per sha1, and 1 means Redis has the script cached.
    EXPECT_EQ(exists, array({integer(1)})) << "the sha1 is the one Redis computes";
    const auto failing = run_awaitable(io, [](redis::Connection& c) -> asio::awaitable<Reply> {
        const redis::Script bad("bad", "return redis.call('NOPE')");
        // No keys and no arguments.
        co_return co_await c.eval(bad, {}, {});
    }(*connection));
    // A runtime error inside the script arrives as an error reply, not as a thrown Error.
    EXPECT_TRUE(failing.is_error()) << failing;
}

// --- failures ----------------------------------------------------------------

TEST_P(RedisClient, ALateReplyTimesOutDropsTheConnectionAndFailsWhatWaitsBehindIt) {
    redis::Options options;
    // The server is told to sleep for 2 s, far past this 300 ms limit.
    options.command_timeout = 300ms;
    auto connection = open(options);
    std::string lost;
    connection->on_loss([&](const std::string& reason) { lost = reason; });
    const std::string where = "Redis at " + redis_server.endpoint().to_string();

    std::pair<Error::Kind, std::string> behind;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The 10 ms delay lets the DEBUG go out first, so this GET waits behind it.
            co_await sleep_for(10ms);
            try {
                const std::string_view get[] = {"GET", "x"};
                co_await connection->command(get);
            } catch (const Error& e) {
                behind = {e.kind(), e.what()};
            }
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    const auto [kind, what] = error_of(io, connection->command({"DEBUG", "SLEEP", "2"}));
    // Well under the 2 s sleep, so the client gave up at its own limit instead of waiting for the
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(kind, Error::Kind::timed_out);
    EXPECT_EQ(what, where + ": no reply to DEBUG within 300 ms");
    // Gives the spawned coroutine time to run its catch block.
    run_awaitable(io, sleep_for(50ms));
    EXPECT_EQ(behind.first, Error::Kind::connection_lost);
    // A command queued behind the timed-out one fails with connection_lost, and the cause of the
    // loss is given in parentheses.
    EXPECT_EQ(behind.second, where + ": GET failed: connection ended (no reply to DEBUG within 300 ms)");
    // on_loss gets the bare reason, without the address prefix.
    EXPECT_EQ(lost, "no reply to DEBUG within 300 ms");
    EXPECT_FALSE(connection->connected());

    // Once the connection has ended, new commands fail with connection_lost instead of being sent.
    const auto [after_kind, after] = error_of(io, connection->command({"PING"}));
    EXPECT_EQ(after_kind, Error::Kind::connection_lost);
    EXPECT_NE(after.find("PING failed"), std::string::npos) << after;
}

TEST_P(RedisClient, AStoppedServerTimesOutAndOneThatResumesServesNewConnections) {
    redis::Options options;
    options.command_timeout = 200ms;
    options.connect_timeout = 300ms;
    auto connection = open(options);
    bool lost = false;
    connection->on_loss([&](const std::string&) { lost = true; });
    redis_server.pause();
    // The PING gets no answer and fails at the 200 ms command limit, which ends the connection.
    const auto [kind, what] = error_of(io, connection->command({"PING"}));
    EXPECT_EQ(kind, Error::Kind::timed_out) << what;
    // Lets the loss handler run before checking it.
    run_awaitable(io, sleep_for(10ms));
    EXPECT_TRUE(lost);

    // The kernel still accepts the connection; selecting a database finds
    // nobody answering.
    const auto [open_kind, open_what] = error_of(io, redis::Connection::open(redis_server.endpoint(1), options));
    EXPECT_EQ(open_kind, Error::Kind::connect_failed) << open_what;

    // After resume a fresh connection works; the first connection has stayed ended.
    redis_server.resume();
    auto again = open(options);
    EXPECT_EQ(run(*again, {"PING"}), status("PONG"));
}

TEST_P(RedisClient, ConnectFailuresNameTheAddress) {
    redis::Options options;
    options.connect_timeout = 300ms;

    // Nothing listens: refused at once.
    const auto closed_port = support::free_port();
    auto [kind, what] = error_of(io, redis::Connection::open(at_port(closed_port), options));
    EXPECT_EQ(kind, Error::Kind::connect_failed);
    // The text after the address is the system's error message for the refused connect.
    EXPECT_EQ(what, "cannot connect to Redis at " + at_port(closed_port).to_string() + ": Connection refused");

    // A listener whose queue is full drops our SYN: the connect hangs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto full_port = ntohs(address.sin_port);
    std::vector<int> fillers;
    // Three connects that are never accepted fill the listener's queue, so the client's connect
    // hangs and has to hit connect_timeout.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so each connect returns at once instead of waiting for the handshake.
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    const auto started = std::chrono::steady_clock::now();
    std::tie(kind, what) = error_of(io, redis::Connection::open(at_port(full_port), options));
    // Bounded by the 300 ms connect limit, with room to spare for scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(kind, Error::Kind::connect_failed);
    EXPECT_EQ(what, "cannot connect to Redis at " + at_port(full_port).to_string() + ": timed out after 300 ms");
    // The fillers are closed before the listener.
    for (int fd : fillers) ::close(fd);
    ::close(listener);

    // A name is resolved without blocking; each of its addresses is tried
    // (and over TLS the certificate is checked against the name).
    auto by_local_name = redis_server.endpoint();
    by_local_name.host = "localhost";
    auto by_name = run_awaitable(io, redis::Connection::open(by_local_name, options));
    EXPECT_EQ(run(*by_name, {"PING"}), status("PONG"));
}

TEST_P(RedisClient, AServerThatGoesAwayFailsWhatWaitsAndSignalsTheLossOnce) {
    auto connection = open();
    int losses = 0;
    std::string reason;
    connection->on_loss([&](const std::string& r) {
        ++losses;
        reason = r;
    });
    std::pair<Error::Kind, std::string> waiting;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                // BLPOP with a timeout of 0 blocks until an element arrives, and nothing pushes to
                // this key, so the command stays pending.
                const std::string_view blpop[] = {"BLPOP", "never", "0"};
                co_await connection->command(blpop);
            } catch (const Error& e) {
                waiting = {e.kind(), e.what()};
            }
        },
        asio::detached);
    // Gives the BLPOP time to reach the server before it is killed.
    run_awaitable(io, sleep_for(50ms));
    redis_server.kill();
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        while (losses == 0) co_await sleep_for(5ms);
    }());
    EXPECT_EQ(waiting.first, Error::Kind::connection_lost);
    // Matched by substring because the reason in parentheses depends on how the socket ended.
    EXPECT_NE(waiting.second.find(": BLPOP failed: connection ended ("), std::string::npos) << waiting.second;
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(connection->connected());

    // A new connection once Redis is back; the old one stays ended.
    redis_server.restart();
    auto again = open();
    EXPECT_EQ(run(*again, {"PING"}), status("PONG"));
    // The old connection does not reconnect: after the restart it still fails with
    // connection_lost.
    EXPECT_EQ(error_of(io, connection->command({"PING"})).first, Error::Kind::connection_lost);
    // This short wait lets any further loss signal arrive before checking that there was only one.
    run_awaitable(io, sleep_for(20ms));
    EXPECT_EQ(losses, 1);
}

TEST_P(RedisClient, ClosingFailsWhatWaitsWithoutSignallingALoss) {
    auto connection = open();
    bool lost = false;
    connection->on_loss([&](const std::string&) { lost = true; });
    std::pair<Error::Kind, std::string> waiting;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                const std::string_view blpop[] = {"BLPOP", "never", "0"};
                co_await connection->command(blpop);
            } catch (const Error& e) {
                waiting = {e.kind(), e.what()};
            }
        },
        asio::detached);
    run_awaitable(io, sleep_for(50ms));
    // An explicit close fails the pending BLPOP with the kind closed, never connection_lost, and
    // the loss handler is not called.
    connection->close();
    run_awaitable(io, sleep_for(20ms));
    EXPECT_EQ(waiting.first, Error::Kind::closed) << waiting.second;
    EXPECT_FALSE(lost);
    // Commands issued after close also fail with the kind closed.
    EXPECT_EQ(error_of(io, connection->command({"PING"})).first, Error::Kind::closed);
}

// --- publish / subscribe -------------------------------------------------------

TEST_P(RedisClient, MessagesOfAChannelArriveInTheOrderTheyWerePublished) {
    auto publisher = open();
    // Subscribing needs its own connection, separate from the publisher's.
    auto subscriber = run_awaitable(io, redis::Subscriber::open(redis_server.endpoint()));
    std::vector<std::string> inbox, other;
    // Awaiting each subscription means it is in place before any PUBLISH, so no early message is
    // missed.
    run_awaitable(io, subscriber->subscribe("inbox", [&](std::string_view m) { inbox.emplace_back(m); }));
    run_awaitable(io, subscriber->subscribe("other", [&](std::string_view m) { other.emplace_back(m); }));

    // 20000 messages to inbox and 20 to other, for i = 0, 1000, …, 19000, interleaved on one
    // connection.
    constexpr int count = 20000;
    // Built with an explicit length so the embedded NUL stays part of the suffix.
    const std::string binary("\0\r\n\xff", 4);
    for (int i = 0; i < count; ++i) {
        publisher->send({"PUBLISH", "inbox", std::to_string(i) + binary});
        if (i % 1000 == 0) publisher->send({"PUBLISH", "other", std::to_string(i)});
    }
    // Awaited, and queued behind all the sends, so everything has been published by the time it
    // returns. integer(1) means one subscriber received it.
    EXPECT_EQ(run(*publisher, {"PUBLISH", "inbox", "last"}), integer(1));
    // Waits for count + 1 = 20001 inbox messages, the last one being "last".
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        while (inbox.size() < count + 1) co_await sleep_for(1ms);
    }());
    for (int i = 0; i < count; ++i) ASSERT_EQ(inbox[i], std::to_string(i) + binary);
    EXPECT_EQ(inbox.back(), "last");
    ASSERT_EQ(other.size(), std::size_t(count / 1000));
    // The last message on other is "19000".
    EXPECT_EQ(other.back(), std::to_string(count - 1000));
}

TEST_P(RedisClient, ASubscriberLearnsThatRedisWentAway) {
    auto subscriber = run_awaitable(io, redis::Subscriber::open(redis_server.endpoint()));
    run_awaitable(io, subscriber->subscribe("inbox", [](std::string_view) {}));
    std::string reason;
    // The handler is installed only after subscribing and before the kill.
    subscriber->on_loss([&](const std::string& r) { reason = r; });
    redis_server.kill();
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        while (reason.empty()) co_await sleep_for(5ms);
    }());
    EXPECT_FALSE(subscriber->connected());
    // Subscribing on a subscriber that has lost its connection fails with connection_lost.
    const auto [kind, what] = error_of(io, subscriber->subscribe("later", [](std::string_view) {}));
    EXPECT_EQ(kind, Error::Kind::connection_lost) << what;
}

INSTANTIATE_TEST_SUITE_P(Wires, RedisClient, ::testing::Values(Wire::plain, Wire::tls),
                         [](const ::testing::TestParamInfo<Wire>& info) {
                             // Appends "plain" or "tls" to each test name, so every case is
                             // reported once per wire.
                             return std::string(info.param == Wire::plain ? "plain" : "tls");
                         });

}  // namespace
