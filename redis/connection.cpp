#include "redis/connection.hpp"

#include <string>
#include <vector>

namespace redis {

awaitable<std::unique_ptr<Connection>> Connection::open(Endpoint endpoint, Options options) {
    auto link = co_await detail::Link::open(std::move(endpoint), options);
    co_return std::unique_ptr<Connection>(new Connection(std::move(link)));
}

Connection::~Connection() { link_->close(); }

awaitable<Reply> Connection::command(std::span<const std::string_view> argv) {
    return link_->request(argv, argv.empty() ? std::string_view() : argv.front());
}

awaitable<Reply> Connection::command(std::initializer_list<std::string_view> argv) {
    return command(std::span<const std::string_view>(argv.begin(), argv.size()));
}

void Connection::send(std::span<const std::string_view> argv) { link_->send(argv); }

void Connection::send(std::initializer_list<std::string_view> argv) {
    link_->send(std::span<const std::string_view>(argv.begin(), argv.size()));
}

awaitable<Reply> Connection::eval(const Script& script, std::span<const std::string_view> keys,
                                  std::span<const std::string_view> args) {
    const std::string key_count = std::to_string(keys.size());
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(script.sha1());
    argv.push_back(key_count);
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string label = "script " + script.name();

    auto reply = co_await link_->request(argv, label);
    if (reply.is_error() && reply.text.starts_with("NOSCRIPT")) {
        // EVAL runs the source and keeps it, so the next EVALSHA finds it.
        argv[0] = "EVAL";
        argv[1] = script.source();
        reply = co_await link_->request(argv, label);
    }
    co_return reply;
}

}  // namespace redis
