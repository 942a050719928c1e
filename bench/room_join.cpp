// Join fan-out: with members-1 peers in a room, one more joins; measured is
// the time from its ROOM command until every earlier member has been told.
// The joiner then leaves, the others are told so, and the next round starts.
// Given several nodes of a cluster, the members are spread over them
// round-robin, the joiner taking the next node in turn.

#include "bench/async_tools.hpp"
#include "bench/workloads.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr std::string_view room_name = "bench";
constexpr std::string_view joined_prefix = "ROOM_PEER_JOINED ";
constexpr std::string_view left_prefix = "ROOM_PEER_LEFT ";
constexpr std::string_view ok_prefix = "ROOM_OK ";

struct Round {
    std::string joiner;
    std::size_t notified = 0;
    std::size_t left = 0;
    std::size_t listed = 0;  // ids in the joiner's ROOM_OK
    bool ok = false;
    Clock::time_point ok_at{}, all_notified_at{};
};

struct Run {
    explicit Run(asio::any_io_executor executor) : progress(executor) {}
    Round round;
    std::size_t waiting_for = 0;  // members that must be told of the joiner
    std::size_t faults = 0;
    Signal progress;
};

std::size_t count_ids(std::string_view list) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : list) {
        if (c != ' ' && !in_word) ++n;
        in_word = c != ' ';
    }
    return n;
}

awaitable<void> member_loop(Run& run, WsClient& client) {
    for (;;) {
        while (auto message = client.next_buffered()) {
            Round& round = run.round;
            if (message->starts_with(joined_prefix)) {
                if (message->substr(joined_prefix.size()) != round.joiner) continue;
                if (++round.notified == run.waiting_for) round.all_notified_at = Clock::now();
            } else if (message->starts_with(left_prefix)) {
                if (message->substr(left_prefix.size()) == round.joiner) ++round.left;
            } else if (message->starts_with(ok_prefix)) {
                round.ok = true;
                round.ok_at = Clock::now();
                round.listed = count_ids(message->substr(ok_prefix.size()));
            } else {
                ++run.faults;
            }
            run.progress.notify();
        }
        co_await client.fill();
    }
}

struct JoinTimes {
    Clock::duration room_ok;       // until the joiner has its ROOM_OK
    Clock::duration all_notified;  // until the last earlier member has been told
};

// Joins `id` and waits until the joiner has its ROOM_OK and every earlier
// member has been told.
awaitable<JoinTimes> join(const Target& target, Run& run, TaskGroup& readers,
                          std::vector<std::unique_ptr<WsClient>>& members, std::string id) {
    auto client = co_await connect_peer(target, id, members.size());
    WsClient& joiner = *client;
    members.push_back(std::move(client));
    run.round = Round{id};
    run.waiting_for = members.size() - 1;
    readers.spawn(member_loop(run, joiner));

    const auto sent_at = Clock::now();
    co_await joiner.send_text("ROOM " + std::string(room_name));
    const auto deadline = sent_at + std::chrono::seconds(10);
    while (!(run.round.ok && run.round.notified == run.waiting_for)) {
        if (Clock::now() >= deadline) throw Disconnected("join of " + id + " not announced to all members within 10 s");
        co_await run.progress.wait_until(deadline);
    }
    if (run.round.listed != run.waiting_for) ++run.faults;
    const auto last = run.waiting_for == 0 ? run.round.ok_at : run.round.all_notified_at;
    co_return JoinTimes{run.round.ok_at - sent_at, last - sent_at};
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

awaitable<void> run_room_join(const Target& target, RoomJoinOptions options) {
    if (target.protocol != ProtocolKind::signalling) throw std::invalid_argument("the PeerJS protocol has no rooms");
    Run run(target.executor);
    TaskGroup readers(target.executor);
    std::vector<std::unique_ptr<WsClient>> members;
    std::vector<std::unique_ptr<WsClient>> departed;  // their readers may still be winding down
    for (int i = 0; i + 1 < options.members; ++i) co_await join(target, run, readers, members, "m" + std::to_string(i));

    std::vector<double> notify_ms, ok_ms;
    for (int r = 0; r < options.rounds; ++r) {
        const JoinTimes times = co_await join(target, run, readers, members, "late" + std::to_string(r));
        notify_ms.push_back(milliseconds(times.all_notified));
        ok_ms.push_back(milliseconds(times.room_ok));

        members.back()->close();
        departed.push_back(std::move(members.back()));
        members.pop_back();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (run.round.left < members.size()) {
            if (Clock::now() >= deadline) throw Disconnected("departure of a late joiner not announced within 10 s");
            co_await run.progress.wait_until(deadline);
        }
    }

    for (auto& member : members) member->close();
    co_await readers.wait_all();

    std::sort(notify_ms.begin(), notify_ms.end());
    std::sort(ok_ms.begin(), ok_ms.end());
    std::string case_name = "members=" + std::to_string(options.members);
    if (target.nodes.size() > 1) case_name += " nodes=" + std::to_string(target.nodes.size());
    const Report& report = target.report;
    report.row("room_join", case_name, "all_notified_median", notify_ms[notify_ms.size() / 2], "ms");
    report.row("room_join", case_name, "all_notified_max", notify_ms.back(), "ms");
    report.row("room_join", case_name, "all_notified_mean",
               std::accumulate(notify_ms.begin(), notify_ms.end(), 0.0) / static_cast<double>(notify_ms.size()), "ms");
    report.row("room_join", case_name, "room_ok_median", ok_ms[ok_ms.size() / 2], "ms");
    report.row("room_join", case_name, "faults", static_cast<double>(run.faults), "messages");
}

}  // namespace bench
