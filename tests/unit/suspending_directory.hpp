#pragma once

// A directory whose every step suspends, as one over a shared store does:
// over the in-memory one, each step gives way for a turn of the loop or, when
// held, until the test releases it, one by one or all at once.
//
// When the change is made: a pairing or a join always when its answer
// arrives (a shared directory completes those through the same ordered
// stream as the messages they make possible, so the caller sees its answer
// first). The other steps change the directory either then (`late`) or at
// once with the answer still in flight (`early`): a claim granted to a
// connection that ends before it hears of it.

#include "signalling/directory.hpp"
#include "signalling/memory_directory.hpp"
#include "signalling/registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fake {

enum class Effect { late, early };

class SuspendingDirectory final : public signalling::Directory {
public:
    SuspendingDirectory(signalling::Registry& registry, boost::asio::any_io_executor executor, Effect effect)
        : inner_(registry), executor_(std::move(executor)), effect_(effect) {}

    // --- the test's side ---------------------------------------------------

    /// While set, steps wait for release() instead of one turn.
    bool hold = false;

    /// A step of this name fails instead of changing anything.
    std::string failing_step;

    /// The steps called, by name, in order.
    std::vector<std::string> calls;

    /// The names of the held steps, in the order they were called.
    std::vector<std::string> held() const {
        std::vector<std::string> names;
        for (const auto& h : held_) names.push_back(h.name);
        return names;
    }

    /// Lets the first held step of this name go on; false when none is held.
    bool release(const std::string& name) {
        const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.name == name; });
        if (it == held_.end()) return false;
        it->gate->cancel();
        held_.erase(it);
        return true;
    }

    /// Lets every held step go on.
    void release_all() {
        for (auto& h : held_) h.gate->cancel();
        held_.clear();
    }

    // --- signalling::Directory --------------------------------------------

    boost::asio::awaitable<bool> claim(std::string_view uid, const ws::ConnectionPtr& ws) override {
        return step("claim", effect_, inner_.claim(uid, ws));
    }
    boost::asio::awaitable<void> release_claim(std::string_view uid, const ws::ConnectionPtr& ws) override {
        return step_void("release_claim", inner_.release_claim(uid, ws));
    }
    boost::asio::awaitable<bool> register_peer(std::string_view uid, const ws::ConnectionPtr& ws) override {
        return step("register_peer", effect_, inner_.register_peer(uid, ws));
    }
    boost::asio::awaitable<signalling::SessionOpening> pair_session(std::string_view caller,
                                                                    const ws::ConnectionPtr& ws,
                                                                    std::string_view callee) override {
        return step("pair_session", Effect::late, inner_.pair_session(caller, ws, callee));
    }
    boost::asio::awaitable<std::optional<std::vector<signalling::Member>>> join_room(
        std::string_view uid, const ws::ConnectionPtr& ws, std::string_view room_id) override {
        return step("join_room", Effect::late, inner_.join_room(uid, ws, room_id));
    }
    boost::asio::awaitable<std::optional<std::vector<signalling::Member>>> leave_room(
        std::string_view uid, const ws::ConnectionPtr& ws, std::string_view room_id) override {
        return step("leave_room", effect_, inner_.leave_room(uid, ws, room_id));
    }
    boost::asio::awaitable<std::optional<signalling::SessionTeardown>> end_session(
        std::string_view uid, const ws::ConnectionPtr& ws) override {
        return step("end_session", effect_, inner_.end_session(uid, ws));
    }
    boost::asio::awaitable<bool> unregister(std::string_view uid, const ws::ConnectionPtr& ws) override {
        return step("unregister", effect_, inner_.unregister(uid, ws));
    }
    boost::asio::awaitable<bool> is_registered(std::string_view uid) override {
        return step("is_registered", Effect::late, inner_.is_registered(uid));
    }

    const signalling::PeerRecord* find_own(std::string_view uid, const ws::ConnectionPtr& ws) const override {
        return inner_.find_own(uid, ws);
    }
    std::optional<signalling::PeerRoute> session_partner(std::string_view uid) const override {
        return inner_.session_partner(uid);
    }
    std::optional<signalling::PeerRoute> room_member(std::string_view room_id, std::string_view id) const override {
        return inner_.room_member(room_id, id);
    }
    std::vector<std::string_view> room_peers(std::string_view room_id, std::string_view except) const override {
        return inner_.room_peers(room_id, except);
    }
    bool is_member(std::string_view room_id, const signalling::Member& member) const override {
        return inner_.is_member(room_id, member);
    }
    std::size_t peers_here() const override { return inner_.peers_here(); }
    std::vector<ws::ConnectionPtr> connections_here() const override { return inner_.connections_here(); }
    signalling::NodeFigures figures() const override { return inner_.figures(); }
    void forward(std::string_view node, std::string_view id, ws::Message message) override {
        inner_.forward(node, id, std::move(message));
    }

private:
    struct Held {
        std::string name;
        std::shared_ptr<boost::asio::steady_timer> gate;
    };

    // `change` is the in-memory step, not started yet: its arguments are the
    // caller's, which outlive the await.
    template <class T>
    boost::asio::awaitable<T> step(std::string name, Effect effect, boost::asio::awaitable<T> change) {
        calls.push_back(name);
        if (name == failing_step) throw std::runtime_error("directory unreachable in " + name);
        if (effect == Effect::late) {
            co_await give_way(name);
            co_return co_await std::move(change);
        }
        T answer = co_await std::move(change);
        co_await give_way(name);
        co_return answer;
    }

    boost::asio::awaitable<void> step_void(std::string name, boost::asio::awaitable<void> change) {
        calls.push_back(name);
        if (name == failing_step) throw std::runtime_error("directory unreachable in " + name);
        if (effect_ == Effect::early) co_await std::move(change);
        co_await give_way(name);
        if (effect_ == Effect::late) co_await std::move(change);
    }

    boost::asio::awaitable<void> give_way(const std::string& name) {
        if (!hold) {
            co_await boost::asio::post(executor_, boost::asio::use_awaitable);
            co_return;
        }
        auto gate =
            std::make_shared<boost::asio::steady_timer>(executor_, std::chrono::steady_clock::time_point::max());
        held_.push_back({name, gate});
        co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    signalling::MemoryDirectory inner_;
    boost::asio::any_io_executor executor_;
    Effect effect_;
    std::list<Held> held_;
};

}  // namespace fake
