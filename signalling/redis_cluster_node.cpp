// The life of a cluster node: it joins under a new incarnation, renews its
// lease every second, reaps what dead nodes left behind, and fences itself
// when the lease or the inbox is lost, joining again once Redis answers.

#include "redis/scripts.hpp"
#include "signalling/protocol.hpp"
#include "signalling/redis_directory.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace signalling {

namespace {

const redis::Script node_join_script("node_join", std::string(redis::scripts::node_join));
const redis::Script node_leave_script("node_leave", std::string(redis::scripts::node_leave));
const redis::Script lease_renew_script("lease_renew", std::string(redis::scripts::lease_renew));
const redis::Script dead_owners_script("dead_owners", std::string(redis::scripts::dead_owners));
const redis::Script reap_script("reap", std::string(redis::scripts::reap));

constexpr std::string_view reap_chunk = "200";

}  // namespace

boost::asio::awaitable<void> RedisDirectory::run() {
    std::string last_failure;
    while (!left_) {
        if (!serving_) {
            try {
                co_await join();
                last_failure.clear();
            } catch (const std::exception& e) {
                // Said once per outage, not every second.
                if (last_failure != e.what()) {
                    last_failure = e.what();
                    console::print(text::format("Cluster node {} cannot join: {}", settings_.node, last_failure));
                }
                const auto* refused = dynamic_cast<const redis::Error*>(&e);
                if (refused && refused->kind() == redis::Error::Kind::refused)
                    report_refusal(e.what(), refused->said());
            }
        } else {
            co_await keep_lease();
            if (serving_) co_await reap_dead();
        }
        if (left_) break;
        wake_.expires_after(settings_.renew_every);
        co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

boost::asio::awaitable<void> RedisDirectory::leave() {
    if (left_) co_return;
    left_ = true;
    wake_.cancel();
    if (!serving_ || !commands_) co_return;  // fenced: the lease is gone already
    const std::string owner = owner_;
    try {
        const redis::Reply left = co_await run_script(node_leave_script, words(settings_.prefix, owner));
        if (left.is_error() || left.integer != 1)
            throw std::runtime_error(left.is_error() ? left.text : "its lease had run out");
        console::print(text::format("Cluster node {} left", owner));
    } catch (const std::exception& e) {
        // The lease then runs out by itself and the others reap what is left.
        console::print(text::format("Cluster node {} could not leave: {}", owner, e.what()));
    }
}

boost::asio::awaitable<void> RedisDirectory::join() {
    // Replies later than a lease renewal's period count as lost: the node
    // then fences before its lease can have run out.
    redis::Options options;
    options.connect_timeout = settings_.renew_every;
    options.command_timeout = settings_.renew_every;
    std::unique_ptr<redis::Connection> commands = co_await redis::Connection::open(settings_.endpoint, options);
    std::unique_ptr<redis::Subscriber> inbox_link = co_await redis::Subscriber::open(settings_.endpoint, options);
    const std::string lease_ms = std::to_string(settings_.lease.count());
    const auto sent = std::chrono::steady_clock::now();
    const redis::Reply joined =
        co_await run_script(*commands, node_join_script, words(settings_.prefix, settings_.node, lease_ms));
    if (joined.is_error() && redis::is_refusal(joined.text))
        throw redis::Error(redis::Error::Kind::refused, refusal_text("script " + node_join_script.name(), joined.text),
                           joined.text);
    if (joined.type != redis::Reply::Type::string)
        throw std::runtime_error(text::format("node_join answered {}", joined.text));
    const std::string owner = joined.text;
    // Nobody knows the new incarnation yet, so nothing is published to its
    // inbox before this subscription holds.
    co_await inbox_link->subscribe(inbox(owner), [this](std::string_view payload) { inbox_message(payload); });

    const std::uint64_t epoch = ++epoch_;
    const auto lost = [this, epoch](std::string what) {
        return [this, epoch, what](const std::string& reason) {
            boost::asio::post(executor_, [this, epoch, message = what + ": " + reason, reason] {
                if (epoch != epoch_) return;
                // A command sent without waiting (a forward) that Redis refused.
                if (redis::is_refusal(reason)) report_refusal(refusal_text("a command", reason), reason);
                fence(message);
            });
        };
    };
    commands->on_loss(lost("the command connection was lost"));
    inbox_link->on_loss(lost("the inbox subscription was lost"));
    // The links of an earlier incarnation stay (closed) while a step that
    // began on them may still be unwinding.
    if (commands_) retired_.push_back(std::move(commands_));
    if (inbox_) retired_inboxes_.push_back(std::move(inbox_));
    commands_ = std::move(commands);
    inbox_ = std::move(inbox_link);
    owner_ = owner;
    held_ = false;
    waiting_.clear();
    outbox_.clear();
    serving_ = true;
    lease_until_ = sent + settings_.lease;
    console::print(
        text::format("Cluster node {} joined as {} at {}", settings_.node, owner_, settings_.endpoint.to_string()));
}

boost::asio::awaitable<void> RedisDirectory::keep_lease() {
    if (!lease_holds()) co_return;
    const std::uint64_t epoch = epoch_;
    const std::string lease_ms = std::to_string(settings_.lease.count());
    redis::Reply renewed;
    const auto sent = std::chrono::steady_clock::now();
    try {
        renewed = co_await run_script(lease_renew_script, words(settings_.prefix, owner_, lease_ms));
    } catch (const std::exception& e) {
        if (epoch == epoch_) fence(text::format("the lease could not be renewed: {}", e.what()));
        co_return;
    }
    if (epoch != epoch_ || left_) co_return;
    if (renewed.is_error() || renewed.integer != 1) {
        fence("the lease had run out");
        co_return;
    }
    lease_until_ = sent + settings_.lease;
    // A lease's worth of serving since the last refusal ends that outage:
    // the next refusal is told again.
    if (!last_refusal_.empty() && std::chrono::steady_clock::now() - refused_at_ >= settings_.lease)
        last_refusal_.clear();
}

std::string RedisDirectory::refusal_text(std::string_view what, std::string_view error) const {
    return text::format("Redis at {} refused {}: {}", settings_.endpoint.to_string(), what, error);
}

void RedisDirectory::report_refusal(const std::string& message, const std::string& said) {
    refused_at_ = std::chrono::steady_clock::now();
    // Told apart by Redis's own words: our framing may name an incarnation,
    // which changes at every retry.
    if (said == last_refusal_) return;
    last_refusal_ = said;
    // Standard error, where an operator looks for what needs mending: no
    // retry cures a wrong password, a missing permission or a certificate
    // that does not verify.
    std::cerr << text::format("Cluster node {} cannot use Redis: {}", settings_.node, message) << std::endl;
}

void RedisDirectory::refused(std::string_view what, std::string_view error) {
    const std::string message = refusal_text(what, error);
    report_refusal(message, std::string(error));
    fence(message);
}

boost::asio::awaitable<void> RedisDirectory::reap_dead() {
    // Idempotent and safe from several nodes at once; a failure is left to
    // the next round (or to the fence it causes).
    try {
        const redis::Reply dead = co_await run_script(dead_owners_script, words(settings_.prefix));
        for (const redis::Reply& owner : dead.elements) {
            for (;;) {
                if (!serving_) co_return;
                const redis::Reply left =
                    co_await run_script(reap_script, words(settings_.prefix, owner_, owner.text, reap_chunk));
                if (left.is_error() || left.integer <= 0) break;
            }
        }
    } catch (const std::exception&) {}
}

void RedisDirectory::fence(const std::string& reason) {
    if (!serving_ || left_) return;
    serving_ = false;
    ++epoch_;
    ++fences_;
    console::print(text::format("Cluster node {} fenced: {}", owner_, reason));

    // Its ids may be someone else's by now: every peer goes, told to come
    // back later, and nothing of this incarnation is trusted again.
    std::vector<ws::ConnectionPtr> clients;
    for (auto& [id, peer] : peers_) clients.push_back(peer.record.ws);
    for (auto& [id, ws] : claims_) clients.push_back(ws);
    // A fence may come in the middle of a caller's turn (a forward that finds
    // the lease run out): what that caller read stays valid until the turn
    // is over (see directory.hpp), so the maps are emptied by swapping, which
    // keeps every element where it is, and freed a turn later.
    struct Dropped {
        IdMap<LocalPeer> peers;
        IdMap<ws::ConnectionPtr> claims;
        IdMap<Room> rooms;
    };
    auto dropped = std::make_shared<Dropped>();
    dropped->peers.swap(peers_);
    dropped->claims.swap(claims_);
    dropped->rooms.swap(rooms_);
    boost::asio::post(executor_, [dropped = std::move(dropped)] {});
    held_ = false;
    waiting_.clear();
    for (auto& [mark, step] : steps_) step->wake.cancel();
    if (commands_) commands_->close();
    if (inbox_) inbox_->close();
    // Closed links are kept until the next join: a step may still be
    // finishing on them.
    for (ws::ConnectionPtr& client : clients)
        close_here(std::move(client), protocol::CLOSE_TRY_AGAIN_LATER, std::string(protocol::TRY_AGAIN_LATER));
    wake_.cancel();
}

}  // namespace signalling
