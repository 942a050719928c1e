// A node that Redis turns down: a wrong or missing password, a user that
// lacks one permission of the least-privilege rule, a certificate that does
// not verify, a client certificate Redis asked for and did not get. Each
// gives one line on standard error quoting Redis (once per outage, not
// every second), the node serves no one meanwhile and never crashes, and it
// joins by itself once the cause is mended.

#include "cluster/cluster_fixture.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cluster_test;

/// What the node must do before Redis can refuse it.
enum class Trigger { join, hello, session };

class ClusterRefusal;

struct RefusalCase {
    const char* name;
    ClusterBase::CustomSetup redis;
    std::function<std::vector<std::string>(ClusterRefusal&)> node_args;
    Trigger trigger;
    std::string said;                            // in the line on standard error
    std::vector<std::vector<std::string>> mend;  // admin commands that mend it; none: not mended here
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ClusterRefusal : public ClusterBase, public testing::WithParamInterface<RefusalCase> {
public:
    ClusterRefusal() : ClusterBase(RedisMode::plain, GetParam().redis) {}

    std::string port() const { return std::to_string(redis.port()); }
    std::string as_node_user() const { return "redis://signalling:" + node_password_encoded + "@127.0.0.1:" + port(); }
    std::string stranger_ca_file() { return secrets.write("stranger.pem", stranger.certificate()); }

    using ClusterBase::redis;
    using ClusterBase::secrets;
    support::TestCa stranger{"Another CA"};
};

/// The documented rule with `from` replaced by `to` (removed when `to` is empty).
std::vector<std::string> rule_with(const std::string& from, const std::string& to = {}) {
    auto rules = documented_acl_rules();
    const auto at = std::find(rules.begin(), rules.end(), from);
    if (at == rules.end()) throw std::runtime_error("the documented rule has no " + from);
    if (to.empty())
        rules.erase(at);
    else
        *at = to;
    return rules;
}

/// Redis with an admin password and the node's user holding the documented
/// rule with `from` replaced by `to` (removed when `to` is empty). The
/// documentation is read when a case runs, not when the cases are listed.
ClusterBase::CustomSetup node_user_with(std::string from, std::string to = {}) {
    return [from, to](const support::TestCa&) {
        support::RedisSetup setup;
        setup.password = admin_password;
        setup.args = user_args("signalling", node_password, rule_with(from, to));
        return setup;
    };
}

ClusterBase::CustomSetup tls_redis(std::vector<std::string> names, support::TestCa::Validity validity,
                                   bool auth_clients = false) {
    return [=](const support::TestCa& ca) {
        support::RedisSetup setup;
        setup.tls_ca = &ca;
        setup.tls_names = names;
        setup.tls_validity = validity;
        setup.tls_auth_clients = auth_clients;
        return setup;
    };
}

auto as_node_user(std::string db = "") {
    return [db](ClusterRefusal& f) { return std::vector<std::string>{"--cluster", f.as_node_user() + db}; };
}

const std::string script_cannot = "ERR The user executing the script can't ";
using Validity = support::TestCa::Validity;

const RefusalCase refusal_cases[] = {
    {"wrong_password",
     [](const support::TestCa&) {
         support::RedisSetup setup;
         setup.password = admin_password;
         return setup;
     },
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "redis://127.0.0.1:" + f.port(), "--cluster-password-file",
                                         f.secrets.write("wrong.password", node_password)};
     },
     Trigger::join,
     "refused AUTH: WRONGPASS invalid username-password pair or user is disabled.",
     {{"ACL", "SETUSER", "default", ">" + node_password}}},
    {"no_password",
     [](const support::TestCa&) {
         support::RedisSetup setup;
         setup.password = admin_password;
         return setup;
     },
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "redis://127.0.0.1:" + f.port()};
     },
     Trigger::join,
     "refused script node_join: NOAUTH Authentication required.",
     {}},
    {"a_command_outside_scripts",
     node_user_with("+evalsha"),
     as_node_user(),
     Trigger::join,
     "refused script node_join: NOPERM this user has no permissions to run the 'evalsha' command",
     {{"ACL", "SETUSER", "signalling", "+evalsha"}}},
    {"subscribe",
     node_user_with("+subscribe"),
     as_node_user(),
     Trigger::join,
     "refused SUBSCRIBE sig:inbox:1@a: NOPERM this user has no permissions to run the 'subscribe' command",
     {{"ACL", "SETUSER", "signalling", "+subscribe"}}},
    {"the_inbox_channels",
     node_user_with("&sig:inbox:*", "&sig:other:*"),
     as_node_user(),
     Trigger::join,
     "NOPERM this user has no permissions to access one of the channels used as arguments",
     {{"ACL", "SETUSER", "signalling", "&sig:inbox:*"}}},
    {"a_command_inside_a_script",
     node_user_with("+incr"),
     as_node_user(),
     Trigger::join,
     "refused script node_join: " + script_cannot + "run this command or subcommand",
     {}},
    {"the_keys",
     node_user_with("~sig:*", "~other:*"),
     as_node_user(),
     Trigger::join,
     "refused script node_join: " + script_cannot + "access at least one of the keys",
     {}},
    {"select",
     node_user_with("+select"),
     as_node_user("/1"),
     Trigger::join,
     "cannot select database 1 of Redis at redis://signalling:***@127.0.0.1:",
     {}},
    // Permissions the join does not use: the first step that needs them
    // fences the node.
    {"a_command_only_a_claim_uses",
     node_user_with("+hset"),
     as_node_user(),
     Trigger::hello,
     "refused script claim: " + script_cannot + "run this command or subcommand",
     {{"ACL", "SETUSER", "signalling", "+hset"}}},
    {"publish",
     node_user_with("+publish"),
     as_node_user(),
     Trigger::session,
     "refused script open_session: " + script_cannot + "run this command or subcommand",
     {}},
    {"a_certificate_of_another_ca",
     tls_redis({"127.0.0.1"}, Validity::current),
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "rediss://127.0.0.1:" + f.port(), "--cluster-ca-file",
                                         f.stranger_ca_file()};
     },
     Trigger::join,
     "the certificate of Redis did not verify: self-signed certificate in certificate chain",
     {}},
    {"a_certificate_for_another_name",
     tls_redis({"redis.example"}, Validity::current),
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "rediss://127.0.0.1:" + f.port(), "--cluster-ca-file",
                                         f.redis.ca_file()};
     },
     Trigger::join,
     "the certificate of Redis did not verify: IP address mismatch",
     {}},
    {"an_expired_certificate",
     tls_redis({"localhost"}, Validity::expired),
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "rediss://localhost:" + f.port(), "--cluster-ca-file",
                                         f.redis.ca_file()};
     },
     Trigger::join,
     "the certificate of Redis did not verify: certificate has expired",
     {}},
    {"no_client_certificate",
     tls_redis({"127.0.0.1"}, Validity::current, true),
     [](ClusterRefusal& f) {
         return std::vector<std::string>{"--cluster", "rediss://127.0.0.1:" + f.port(), "--cluster-ca-file",
                                         f.redis.ca_file()};
     },
     Trigger::join,
     "certificate required",
     {}},
};

TEST_P(ClusterRefusal, SaysRedisRefusalOnceServesNoOneAndComesBackWhenMended) {
    const RefusalCase& c = GetParam();
    ServerProcess& a = start_node("a", c.node_args(*this));
    const std::string line_start = "Cluster node a cannot use Redis: ";
    const auto refusal_line = LineMatch(
        [&](std::string_view line) { return line.starts_with(line_start) && line.find(c.said) != std::string::npos; },
        "a refusal saying '" + c.said + "'");

    if (c.trigger == Trigger::join) {
        ASSERT_TRUE(a.wait_for_stderr_line(refusal_line)) << a.report();
        EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node a cannot join: "))) << a.report();
    } else {
        ASSERT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node a joined as "))) << a.report();
        if (c.trigger == Trigger::hello) {
            auto newcomer = connect_to(a);
            newcomer->send_text("HELLO bob");
            EXPECT_EQ(newcomer->wait_closed().code, 1013);
        } else {
            auto alice = register_peer(a, "alice");
            auto bob = register_peer(a, "bob");
            alice->send_text("SESSION bob");
            EXPECT_EQ(alice->wait_closed().code, 1013);
        }
        ASSERT_TRUE(a.wait_for_stderr_line(refusal_line)) << a.report();
        EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node 1@a fenced: Redis at "))) << a.report();
    }
    // Meanwhile nobody is served, and the refusal is said once: not again at
    // each retry (one a second).
    if (c.trigger == Trigger::join) {
        EXPECT_EQ(http_request("127.0.0.1", a.port(), "GET", "/health").status, 503u);
        auto newcomer = connect_to(a);
        newcomer->send_text("HELLO carol");
        EXPECT_EQ(newcomer->wait_closed().code, 1013);
    }
    std::this_thread::sleep_for(2500ms);
    const auto lines = a.stderr_lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line_start); }), 1)
        << a.report();
    ASSERT_TRUE(a.running()) << a.report();

    if (c.mend.empty()) return;
    for (const auto& command : c.mend) ASSERT_FALSE(redis_command(command).is_error());
    if (c.trigger == Trigger::join) {
        EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node a joined as "), 5s)) << a.report();
    }
    auto dave = register_within(a, "dave", 5s);
    EXPECT_EQ(http_request("127.0.0.1", a.port(), "GET", "/health").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClusterRefusal, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
