#include "server/server_options.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>

namespace {

/// Shows each option's default after its help text; an option without help
/// text shows neither.
class DefaultsAfterHelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
        return " " + get_label(option->get_type_name());
    }

    std::string make_option_desc(const CLI::Option* option) const override {
        const std::string& text = option->get_description();
        if (text.empty() || option->get_name() == "--help") return text;
        std::string value = option->get_default_str();
        if (value.empty() && option->get_expected_max() == 0) value = "false";  // a flag not given
        return text + " (default: " + value + ")";
    }
};

}  // namespace

ServerOptions parse_command_line(int argc, char** argv, const std::string& default_cert_path) {
    ServerOptions options;
    options.cert_path = default_cert_path;

    CLI::App app{"WebRTC signalling server", argc > 0 ? argv[0] : "simple_server"};
    app.formatter(std::make_shared<DefaultsAfterHelpFormatter>());
    app.option_defaults()->always_capture_default();
    app.add_option("--addr", options.addr, "Address to listen on (default: all interfaces, both ipv4 and ipv6)");
    app.add_option("--port", options.port, "Port to listen on");
    app.add_option("--keepalive-timeout", options.keepalive_timeout, "Timeout for keepalive (in seconds)");
    app.add_option("--cert-path", options.cert_path);
    app.add_flag("--disable-ssl", options.disable_ssl, "Disable ssl");
    app.add_option("--health", options.health, "Health check route");
    app.add_flag("--restart-on-cert-change", options.cert_restart,
                 "Automatically restart if the SSL certificate changes");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::exit(app.exit(e));
    }
    return options;
}
