// deploy/nginx/simple_server.conf in front of the real server: a real nginx
// on loopback, with the site templated to free ports and a throwaway
// certificate, ends TLS and passes plain WebSocket and HTTP through.

#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/server_process.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificates.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace support;

constexpr const char* nginx_binary = "/usr/sbin/nginx";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read '" + path + "'");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Replaces each `from` in `text`, which must hold it: a site that no longer
/// has the line the test adapts fails here rather than testing something else.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("the nginx site no longer contains '" + from + "'");
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

/// nginx in the foreground, one process (so ending it by its id ends it all),
/// every path of its own under a scratch directory.
class NginxProcess {
public:
    NginxProcess(std::uint16_t upstream_port, const CertificateDirectory& certificates) : port_(free_port()) {
        const std::string folder = scratch_.path().string();

        std::string site = read_file(SIMPLE_SERVER_SOURCE_DIR "/deploy/nginx/simple_server.conf");
        replace_all(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
        // Also on the IPv6 loopback: a client from there has another address
        // than nginx itself, which shows whose address the server logs.
        replace_all(site, "listen [::]:443 ssl;", "listen [::1]:" + std::to_string(port_) + " ssl;");
        replace_all(site, "server 127.0.0.1:8443;", "server 127.0.0.1:" + std::to_string(upstream_port) + ";");
        replace_all(site, "/etc/letsencrypt/live/signalling.example.com/fullchain.pem", certificates.chain_file());
        replace_all(site, "/etc/letsencrypt/live/signalling.example.com/privkey.pem", certificates.key_file());
        std::ofstream(folder + "/site.conf") << site;

        std::ofstream(folder + "/nginx.conf") << "daemon off;\n"
                                                 "master_process off;\n"
                                                 "pid "
                                              << folder
                                              << "/nginx.pid;\n"
                                                 "error_log stderr notice;\n"
                                                 "events { worker_connections 64; }\n"
                                                 "http {\n"
                                                 "    access_log off;\n"
                                                 "    client_body_temp_path "
                                              << folder
                                              << "/body;\n"
                                                 "    proxy_temp_path "
                                              << folder
                                              << "/proxy;\n"
                                                 "    fastcgi_temp_path "
                                              << folder
                                              << "/fastcgi;\n"
                                                 "    uwsgi_temp_path "
                                              << folder
                                              << "/uwsgi;\n"
                                                 "    scgi_temp_path "
                                              << folder
                                              << "/scgi;\n"
                                                 "    include "
                                              << folder
                                              << "/site.conf;\n"
                                                 "}\n";

        process_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-p", folder, "-c", folder + "/nginx.conf"},
                                                   nginx_binary);
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        while (!process_->is_listening_on(port_)) {
            if (!process_->running() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("nginx did not start:\n" + process_->report());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~NginxProcess() {
        process_.reset();  // kills it by its id, before its folder goes
    }

    std::uint16_t port() const { return port_; }
    ServerProcess& process() { return *process_; }

private:
    std::uint16_t port_;
    support::TempFolder scratch_{"nginx"};
    std::unique_ptr<ServerProcess> process_;
};

class NginxProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(nginx_binary, X_OK) != 0)
            GTEST_SKIP() << nginx_binary << " not installed (Debian package nginx-light)";
        certificates_.install(pair_);
        start({});
    }

    /// The server (plain WebSocket on loopback, as the site expects) with
    /// these options, and nginx in front of it.
    void start(std::vector<std::string> server_options) {
        nginx_.reset();
        server_.reset();
        server_ = ServerProcess::start_listening({.extra_args = std::move(server_options)});
        nginx_ = std::make_unique<NginxProcess>(server_->port(), certificates_);
    }

    /// A peer registered through nginx, over wss, checking nginx's certificate.
    std::unique_ptr<WsClient> register_through_nginx(const std::string& id, const std::string& host = "127.0.0.1") {
        auto client = WsClient::connect_verified(host, nginx_->port(), certificates_.chain_file());
        EXPECT_EQ(client->server_certificate_fingerprint(), pair_.fingerprint);
        client->send_text("HELLO " + id);
        EXPECT_EQ(next_text(*client), "HELLO");
        return client;
    }

    /// The next text of `client`, reading the server's output meanwhile.
    std::string next_text(WsClient& client) {
        const auto deadline = std::chrono::steady_clock::now() + default_timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            server_->running();
            if (auto message = client.recv(std::chrono::milliseconds(20))) return message->data;
        }
        throw std::runtime_error("no message through nginx");
    }

    CertificatePair pair_ = make_certificate_pair();
    CertificateDirectory certificates_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<NginxProcess> nginx_;
};

TEST_F(NginxProxy, PeersRegisterOpenASessionAndRelayOverWss) {
    auto alice = register_through_nginx("alice");
    auto bob = register_through_nginx("bob");
    alice->send_text("SESSION bob");
    EXPECT_EQ(next_text(*alice), "SESSION_OK");

    // Both ways, and a text with the blanks and line ends of an SDP.
    alice->send_text("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
    EXPECT_EQ(next_text(*bob), "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
    bob->send_text("answer");
    EXPECT_EQ(next_text(*alice), "answer");

    // The server saw the connections come from nginx, over plain WebSocket.
    EXPECT_TRUE(server_->wait_for_stdout_line(starts_with("Connected to ('127.0.0.1', ")));
}

TEST_F(NginxProxy, WithNginxTrustedTheConsoleNamesTheClientFromItsHeader) {
    start({"--trusted-proxies", "127.0.0.1"});
    auto carol = register_through_nginx("carol", "::1");
    // nginx reached the server from 127.0.0.1; the client came from ::1.
    EXPECT_TRUE(server_->wait_for_stdout_line(starts_with("Connected to ('::1', 0")));
}

TEST_F(NginxProxy, HealthRoutePassesThrough) {
    const auto reply = http_request("127.0.0.1", nginx_->port(), "GET", "/health", {}, /*tls=*/true);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto direct = http_request("127.0.0.1", server_->port(), "GET", "/health");
    EXPECT_EQ(reply.body, direct.body);
}

}  // namespace
