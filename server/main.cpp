// simple_server: a WebRTC signalling server.

#include "server/cluster_setup.hpp"
#include "server/event_loop.hpp"
#include "server/process_setup.hpp"
#include "server/server.hpp"
#include "server/server_options.hpp"
#include "text/console.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>

namespace {

/// Calls `on_signal` at every delivery of one of the set's signals.
void on_every(boost::asio::signal_set& set, std::function<void()> on_signal) {
    // Each handler re-arms the wait after acting, so every later delivery is seen, while a
    // cancelled or failed wait (ec set) ends the chain. The set is captured by reference and must
    // outlive the waits.
    set.async_wait([&set, on_signal = std::move(on_signal)](boost::system::error_code ec, int) mutable {
        if (ec) return;
        on_signal();
        on_every(set, std::move(on_signal));
    });
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    console::init();
    const std::string default_cert_path = executable_directory();
    const ServerOptions options = parse_command_line(argc, argv, default_cert_path);

    loop::EventLoop& loop = loop::EventLoop::main();
    loop.set_idle_hook(console::flush);

    // SIGINT is never drained: it flushes the console and exits with status 1 at once.
    boost::asio::signal_set interrupt(loop.context(), SIGINT);
    interrupt.async_wait([](boost::system::error_code ec, int) {
        if (ec) return;
        console::flush();
        std::fputs("simple_server: interrupted\n", stderr);
        exit_process(1);
    });

    // SIGTERM drains (a second one ends at once), SIGHUP reloads. Until the
    // server exists there is nothing to drain or reload: a SIGTERM ends at once.
    ZuzUVOZizizuRurode* running = nullptr;
    boost::asio::signal_set terminate(loop.context(), SIGTERM);
    // The first SIGTERM after the server exists starts a drain. A SIGTERM before that, or during a
    // drain, exits with status 1.
    on_every(terminate, [&running] {
        if (!running || running->draining) {
            console::flush();
            std::fputs("simple_server: terminated\n", stderr);
            exit_process(1);
        }
        running->drain();
    });
    boost::asio::signal_set hangup(loop.context(), SIGHUP);
    on_every(hangup, [&running] {
        if (running) running->reload();
    });

    try {
        ZuzUVOZizizuRurode r(loop, options);
        // From here on, SIGTERM drains this server and SIGHUP reloads it instead of ending the
        // process.
        running = &r;
        join_cluster(r, options);
        console::print("Starting server...");
        // run() returns once check_server_needs_restart finishes, and a stop() made meanwhile
        // stays pending. run_forever then makes one pass and returns, and the listener is started
        // afresh. A drain never reaches here, since it ends the process itself.
        for (;;) {
            r.run();
            loop.run_forever();
            console::print("Restarting server...");
        }
    } catch (const std::exception& e) {
        console::flush();
        std::fprintf(stderr, "simple_server: %s\n", e.what());
        exit_process(1);
    }
}
