// Credentials and TLS of the Redis client layer against a real redis-server:
// AUTH as the default user or an ACL user before anything else, refusals
// that say Redis's words and never the password, and a TLS link that
// checks the certificate's chain, dates and name, shows a client
// certificate when asked, and sends the host name as SNI.
//
// (Inside coroutines the arguments are named arrays: g++ 12 rejects a braced
// list there.)

#include "redis/connection.hpp"
#include "redis/subscriber.hpp"
#include "redis/tls_client.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using redis::Error;
using redis::Reply;
using support::run_awaitable;

/// Opens a connection to `endpoint` and runs `argv` on it; the reply, or the
/// Error that opening or running threw.
struct Outcome {
    // reply is set when the command ran. error and what are set when Error was thrown. what stays
    // empty on success.
    std::optional<Reply> reply;
    std::optional<Error::Kind> error;
    std::string what;
};

// Each call uses its own io_context and a fresh connection. Connect and command timeouts are 2 s,
// which the "timed out after 2000 ms" message in the plain-Redis TLS test depends on. Only
// redis::Error is caught, so any other exception fails the test. Endpoint and argv are moved into
// coroutine parameters so they live across suspensions.
Outcome try_command(redis::Endpoint endpoint, std::vector<std::string> argv) {
    asio::io_context io;
    redis::Options options;
    options.connect_timeout = 2s;
    options.command_timeout = 2s;
    Outcome outcome;
    try {
        outcome.reply = run_awaitable(
            io, [](redis::Endpoint e, redis::Options o, std::vector<std::string> a) -> asio::awaitable<Reply> {
                auto connection = co_await redis::Connection::open(e, o);
                const std::vector<std::string_view> views(a.begin(), a.end());
                co_return co_await connection->command(views);
            }(std::move(endpoint), options, std::move(argv)));
    } catch (const Error& e) {
        outcome.error = e.kind();
        outcome.what = e.what();
    }
    return outcome;
}

/// Redis with more configuration and a password for the default user.
support::RedisSetup configured(std::vector<std::string> args, std::string password = {}) {
    // With no password given, the default user keeps whatever the RedisSetup default is.
    support::RedisSetup setup;
    setup.args = std::move(args);
    setup.password = std::move(password);
    return setup;
}

// --- credentials -------------------------------------------------------------

constexpr const char* admin_password = "admin pass";
// Bytes that need percent-encoding in an address, and a space.
constexpr const char* app_password = "p@ss:w/rd% 1";

TEST(RedisAuth, RunsAuthFirstAsTheDefaultUserOrAnAclUserAndSaysRefusalsWithoutThePassword) {
    // The ACL user "app" may only touch keys under app: and run select, acl|whoami, set and get.
    // The default user is given the admin password.
    support::RedisServer server(configured({"--user", "app", "on", std::string(">") + app_password, "~app:*", "-@all",
                                            "+select", "+acl|whoami", "+set", "+get"},
                                           admin_password));
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        int db;
        std::vector<std::string> argv;
        std::optional<std::string> reply;  // none: refused
        std::string said;                  // part of the refusal
    };
    // A case has either an expected reply, a refusal text expected from the AUTH step, or neither.
    // Neither means Redis answers the command itself with an error reply.
    const Case cases[] = {
        {"default user", "", admin_password, 0, {"ACL", "WHOAMI"}, "default", ""},
        {"acl user", "app", app_password, 0, {"ACL", "WHOAMI"}, "app", ""},
        // SELECT needs the AUTH before it.
        {"acl user in db 3", "app", app_password, 3, {"SET", "app:k", "v"}, "OK", ""},
        {"wrong password",
         "",
         "not it",
         0,
         {"PING"},
         std::nullopt,
         "refused AUTH: WRONGPASS invalid username-password pair or user is disabled."},
        {"wrong user", "nobody", app_password, 0, {"PING"}, std::nullopt, "refused AUTH: WRONGPASS"},
        {"a command the user lacks", "app", app_password, 0, {"PING"}, std::nullopt, ""},
        {"a key the user lacks", "app", app_password, 0, {"GET", "other:k"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The database index comes from the endpoint, so the db-3 case also exercises SELECT after
        // AUTH.
        auto endpoint = server.endpoint(c.db);
        endpoint.user = c.user;
        endpoint.password = c.password;
        const Outcome outcome = try_command(endpoint, c.argv);
        if (c.reply) {
            ASSERT_TRUE(outcome.reply) << outcome.what;
            EXPECT_EQ(outcome.reply->text, *c.reply);
        } else if (!c.said.empty()) {
            EXPECT_EQ(outcome.error, Error::Kind::refused) << outcome.what;
            EXPECT_NE(outcome.what.find(c.said), std::string::npos) << outcome.what;
            // The address in the message shows the password masked as "***" between the user part
            // and the host.
            EXPECT_NE(outcome.what.find(":***@127.0.0.1:"), std::string::npos) << outcome.what;
        } else {
            // Refused by a command's own reply: the caller judges it.
            ASSERT_TRUE(outcome.reply) << outcome.what;
            EXPECT_TRUE(outcome.reply->is_error());
            EXPECT_TRUE(redis::is_refusal(outcome.reply->text)) << outcome.reply->text;
        }
        // Checked in every case. On success `what` is empty, so the check trivially holds.
        EXPECT_EQ(outcome.what.find(c.password), std::string::npos) << outcome.what;
    }
}

TEST(RedisAuth, RefusalsAreToldApartFromOtherErrors) {
    struct Case {
        const char* text;
        bool refusal;
    };
    const Case cases[] = {
        {"WRONGPASS invalid username-password pair or user is disabled.", true},
        {"NOAUTH Authentication required.", true},
        {"NOPERM this user has no permissions to run the 'publish' command", true},
        {"NOPERM this user has no permissions to access one of the channels used as arguments", true},
        {"ERR The user executing the script can't run this command or subcommand script: 52fb, on @user_script:1.",
         true},
        {"ERR The user executing the script can't access at least one of the keys mentioned in the command", true},
        {"ERR value is not an integer or out of range", false},
        {"NOSCRIPT No matching script. Please use EVAL.", false},
        {"READONLY You can't write against a read only replica.", false},
    };
    // Access-control errors count as refusals: WRONGPASS, NOAUTH, NOPERM, and the ACL texts Redis
    // gives inside scripts. Other errors such as ERR, NOSCRIPT or READONLY do not.
    for (const Case& c : cases) EXPECT_EQ(redis::is_refusal(c.text), c.refusal) << c.text;
}

TEST(RedisAuth, ACommandSentWithoutWaitingThatRedisRefusesEndsTheConnection) {
    // The user may run everything except PUBLISH, so the fire-and-forget PUBLISH below is answered
    // with NOPERM.
    support::RedisServer server(configured({"--user", "app", "on", ">pw", "~*", "&*", "+@all", "-publish"}));
    auto endpoint = server.endpoint();
    endpoint.user = "app";
    endpoint.password = "pw";
    asio::io_context io;
    auto connection = run_awaitable(io, redis::Connection::open(endpoint));
    std::string lost;
    // Registered before send so the loss report cannot be missed.
    connection->on_loss([&](const std::string& reason) { lost = reason; });
    connection->send({"PUBLISH", "c", "lost without a word otherwise"});
    // Polls up to 200 × 10 ms, about 2 s, for the loss callback, since send gives no reply to
    // await.
    run_awaitable(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (int i = 0; i < 200 && lost.empty(); ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(lost, "NOPERM this user has no permissions to run the 'publish' command");
    EXPECT_FALSE(connection->connected());
}

TEST(RedisAuth, ASubscriptionTheUserMayNotHaveIsRefused) {
    // resetchannels followed by &mine:* limits this user to channels under mine:, so the second
    // subscription is refused while the first stands.
    support::RedisServer server(configured({"--user", "app", "on", ">pw", "~*", "resetchannels", "&mine:*", "+@all"}));
    auto endpoint = server.endpoint();
    endpoint.user = "app";
    endpoint.password = "pw";
    asio::io_context io;
    auto subscriber = run_awaitable(io, redis::Subscriber::open(endpoint));
    run_awaitable(io, subscriber->subscribe("mine:1", [](std::string_view) {}));
    try {
        run_awaitable(io, subscriber->subscribe("theirs:1", [](std::string_view) {}));
        ADD_FAILURE() << "the subscription was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::refused);
        EXPECT_NE(std::string(e.what()).find("refused SUBSCRIBE theirs:1: NOPERM"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(subscriber->connected()) << "a refused subscription leaves the others";
}

// --- TLS ---------------------------------------------------------------------------

enum class Trust { our_ca, another_ca, system };

TEST(RedisTls, TheCertificateIsCheckedAndAFailureIsARefusal) {
    support::TestCa ca;
    support::TestCa stranger("Another CA");
    support::TempFolder files("redis-tls");
    const std::string stranger_file = files.write("stranger.pem", stranger.certificate());
    using Validity = support::TestCa::Validity;
    struct Case {
        const char* name;
        std::vector<std::string> server_names;
        Validity validity;
        bool auth_clients;
        std::string host;  // how the client names Redis
        Trust trust;
        bool client_certificate;
        std::string said;  // empty: it works
    };
    const Case cases[] = {
        {"address", {"localhost", "127.0.0.1"}, Validity::current, false, "127.0.0.1", Trust::our_ca, false, ""},
        {"name", {"localhost", "127.0.0.1"}, Validity::current, false, "localhost", Trust::our_ca, false, ""},
        {"client certificate asked and shown",
         {"127.0.0.1"},
         Validity::current,
         true,
         "127.0.0.1",
         Trust::our_ca,
         true,
         ""},
        {"wrong address",
         {"redis.example"},
         Validity::current,
         false,
         "127.0.0.1",
         Trust::our_ca,
         false,
         "the certificate of Redis did not verify: IP address mismatch"},
        {"wrong name",
         {"redis.example", "127.0.0.1"},
         Validity::current,
         false,
         "localhost",
         Trust::our_ca,
         false,
         "the certificate of Redis did not verify: hostname mismatch"},
        {"expired",
         {"127.0.0.1"},
         Validity::expired,
         false,
         "127.0.0.1",
         Trust::our_ca,
         false,
         "the certificate of Redis did not verify: certificate has expired"},
        // Redis sends its CA along with its certificate.
        {"another CA",
         {"127.0.0.1"},
         Validity::current,
         false,
         "127.0.0.1",
         Trust::another_ca,
         false,
         "the certificate of Redis did not verify: self-signed certificate in certificate chain"},
        {"the system's CAs",
         {"127.0.0.1"},
         Validity::current,
         false,
         "127.0.0.1",
         Trust::system,
         false,
         "the certificate of Redis did not verify: self-signed certificate in certificate chain"},
        // TLS 1.3 tells the client only after its side of the handshake.
        {"client certificate asked, none shown",
         {"127.0.0.1"},
         Validity::current,
         true,
         "127.0.0.1",
         Trust::our_ca,
         false,
         "certificate required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::RedisSetup setup;
        setup.tls_ca = &ca;
        setup.tls_names = c.server_names;
        setup.tls_validity = c.validity;
        setup.tls_auth_clients = c.auth_clients;
        support::RedisServer server(setup);
        // our_ca trusts the file the server was set up with, and another_ca trusts the unrelated
        // CA written above. The system case passes an empty file name.
        auto client = std::make_shared<redis::TlsClient>(c.trust == Trust::our_ca       ? server.ca_file()
                                                         : c.trust == Trust::another_ca ? stranger_file
                                                                                        : "");
        // The client certificate and key are the ones the test server provides for its own CA.
        if (c.client_certificate) {
            client->use_certificate_chain(server.client_cert_file());
            client->use_private_key(server.client_key_file());
        }
        // Built by hand instead of server.endpoint(), so the host can be the name or the address
        // the case chooses.
        redis::Endpoint endpoint;
        endpoint.host = c.host;
        endpoint.port = server.port();
        endpoint.tls = true;
        endpoint.tls_client = std::move(client);
        const Outcome outcome = try_command(endpoint, {"PING"});
        if (c.said.empty()) {
            ASSERT_TRUE(outcome.reply) << outcome.what;
            EXPECT_EQ(outcome.reply->text, "PONG");
        } else {
            EXPECT_EQ(outcome.error, Error::Kind::refused) << outcome.what;
            EXPECT_NE(outcome.what.find(c.said), std::string::npos) << outcome.what;
            EXPECT_NE(outcome.what.find("rediss://" + c.host), std::string::npos) << outcome.what;
        }
    }
}

TEST(RedisTls, APlainRedisBehindARedissAddressCannotBeConnectedTo) {
    // Redis takes the handshake for the start of a command and waits for its end.
    support::RedisServer server;
    auto endpoint = server.endpoint();
    endpoint.tls = true;
    const Outcome outcome = try_command(endpoint, {"PING"});
    EXPECT_EQ(outcome.error, Error::Kind::connect_failed) << outcome.what;
    EXPECT_EQ(outcome.what,
              "cannot connect to Redis at " + endpoint.to_string() + ": the TLS handshake timed out after 2000 ms");
}

/// Accepts one TLS connection with a certificate for localhost and
/// 127.0.0.1 and notes the name the client asked for (SNI) and the version
/// agreed; empty when the client sent none.
struct NoteTakingTlsServer {
    explicit NoteTakingTlsServer(asio::io_context& io, const support::TestCa& ca)
        : context(asio::ssl::context::tls_server), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        const auto issued = ca.issue("server", {"localhost", "127.0.0.1"});
        context.use_certificate_chain(asio::buffer(issued.certificate));
        context.use_private_key(asio::buffer(issued.key), asio::ssl::context::pem);
        asio::co_spawn(io, serve(), asio::detached);
    }
    asio::awaitable<void> serve() {
        asio::ssl::stream<asio::ip::tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable), context);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        // SSL_get_servername returns null when the client sent no SNI, and that is stored as
        // empty.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        server_name = name ? name : "";
        version = SSL_version(stream.native_handle());
        // Set after name and version are written, so a test that sees it true can read both.
        shook_hands = true;
        char byte;
        // Waits for one byte, or for the link to end, keeping the stream open until the client
        // closes. as_tuple makes an error or EOF return instead of throwing from the detached
        // coroutine.
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    asio::ssl::context context;
    asio::ip::tcp::acceptor acceptor;
    bool shook_hands = false;
    std::string server_name;
    int version = 0;
};

TEST(RedisTls, SendsTheHostNameAsSniButNeverAnAddressAndSpeaksTls12OrLater) {
    support::TestCa ca;
    support::TempFolder files("redis-sni");
    const std::string ca_file = files.write("ca.pem", ca.certificate());
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        asio::io_context io;
        NoteTakingTlsServer server(io, ca);
        redis::Endpoint endpoint;
        endpoint.host = host;
        endpoint.port = server.port();
        endpoint.tls = true;
        endpoint.tls_client = std::make_shared<redis::TlsClient>(ca_file);
        // Nothing to AUTH or SELECT: the connection is ready once the handshake is done.
        auto connection = run_awaitable(io, redis::Connection::open(endpoint));
        // The client can finish its side before serve() records its notes, so io runs in 10 ms
        // slices, up to about 2 s. restart lets run_for run again after an earlier run returned
        // for lack of work.
        for (int i = 0; i < 200 && !server.shook_hands; ++i) {
            io.restart();
            io.run_for(10ms);
        }
        EXPECT_TRUE(server.shook_hands);
        EXPECT_EQ(server.server_name, host == "localhost" ? "localhost" : "");
        // TLS1_2_VERSION is the OpenSSL constant for TLS 1.2, and higher versions compare greater.
        EXPECT_GE(server.version, TLS1_2_VERSION);
        connection->close();
    }
}

// Each case's loader must throw std::runtime_error whose message names the file and the reason.
// Reaching ADD_FAILURE means the bad input loaded.
TEST(RedisTls, LoadingFilesSaysWhichFileAndWhy) {
    support::TestCa ca;
    support::TempFolder files("redis-tls-files");
    const auto issued = ca.issue("client", {});
    // A second certificate from the same CA supplies a key that is valid PEM but does not match
    // client.pem.
    const auto other = ca.issue("other", {});
    const std::string ca_file = files.write("ca.pem", ca.certificate());
    const std::string cert_file = files.write("client.pem", issued.certificate);
    const std::string other_key_file = files.write("other.key", other.key);
    const std::string text_file = files.write("notes.txt", "not a certificate");
    // Only a path. Nothing is written there, so reading it fails with the system's "No such file
    // or directory" text.
    const std::string missing = (files.path() / "missing.pem").string();

    struct Case {
        const char* name;
        std::function<void()> load;
        std::string said;
    };
    const Case cases[] = {
        {"CA file not PEM", [&] { redis::TlsClient client(text_file); }, "cannot load CA file '" + text_file + "': "},
        {"CA file missing", [&] { redis::TlsClient client(missing); },
         "cannot read CA file '" + missing + "': No such file or directory"},
        {"certificate not PEM", [&] { redis::TlsClient(ca_file).use_certificate_chain(text_file); },
         "cannot load certificate file '" + text_file + "': "},
        {"key not PEM",
         [&] {
             redis::TlsClient client(ca_file);
             client.use_certificate_chain(cert_file);
             client.use_private_key(text_file);
         },
         "cannot load key file '" + text_file + "': "},
        {"key of another certificate",
         [&] {
             redis::TlsClient client(ca_file);
             client.use_certificate_chain(cert_file);
             client.use_private_key(other_key_file);
         },
         "the key in '" + other_key_file + "' is not the certificate's"},
    };
    // Each loader runs inside try, so a case that loads is reported by name through SCOPED_TRACE.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.load();
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
    }
}

}  // namespace
