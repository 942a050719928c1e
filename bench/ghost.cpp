// Ghost time: peers of a cluster are registered on two nodes, some in one
// room with members on both, some in sessions that cross from one node to the
// other, some idle on the second node alone. The generator then kills the
// last node with SIGKILL and times, as seen through the first node, until the
// last trace of the dead node's peers is gone: every surviving room member
// told "ROOM_PEER_LEFT" for every dead member, every surviving session
// partner closed, and every dead id registered again on the survivor.

#include "bench/async_tools.hpp"
#include "bench/workloads.hpp"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr std::string_view room_name = "ghosts";
constexpr std::string_view left_prefix = "ROOM_PEER_LEFT ";

struct Run {
    explicit Run(asio::any_io_executor executor) : progress(executor) {}
    std::set<std::string, std::less<>> dead_members;  // the room members on the killed node
    bool killed = false;
    Clock::time_point killed_at{};
    std::size_t members_told = 0;     // surviving members told of every dead member
    std::size_t partners_closed = 0;  // surviving session partners closed
    std::size_t ids_free = 0;         // dead ids registered again on the survivor
    Clock::time_point last_told{}, last_closed{}, last_free{};
    std::size_t faults = 0;  // surviving peers disturbed, or told twice
    Signal progress;
};

// A surviving room member: counts the departures of dead members.
awaitable<void> member_loop(Run& run, WsClient& client) {
    std::set<std::string, std::less<>> left;
    try {
        for (;;) {
            while (auto message = client.next_buffered()) {
                if (!message->starts_with(left_prefix)) continue;  // joins during the set-up
                const auto id = message->substr(left_prefix.size());
                if (!run.dead_members.contains(id) || !left.emplace(id).second) {
                    ++run.faults;
                    continue;
                }
                if (left.size() == run.dead_members.size()) {
                    ++run.members_told;
                    run.last_told = Clock::now();
                    run.progress.notify();
                }
            }
            co_await client.fill();
        }
    } catch (const Disconnected&) {
        if (!client.closed()) ++run.faults;  // the survivor closed a member of its own
    }
}

// A surviving session partner: nothing is sent to it; the server closes it
// once its partner's death is known.
awaitable<void> partner_loop(Run& run, WsClient& client) {
    try {
        for (;;) {
            while (client.next_buffered()) {}
            co_await client.fill();
        }
    } catch (const Disconnected&) {}
    if (!run.killed) {
        ++run.faults;
        co_return;
    }
    ++run.partners_closed;
    run.last_closed = Clock::now();
    run.progress.notify();
}

// A peer of the killed node: keeps answering pings until the kill.
awaitable<void> victim_loop(WsClient& client) {
    for (;;) {
        while (client.next_buffered()) {}
        co_await client.fill();
    }
}

// Tries to register `id` on the survivor until the id is free there.
awaitable<void> reclaim(const Target& target, Run& run, std::string id, double retry_seconds,
                        std::vector<std::unique_ptr<WsClient>>& reclaimed) {
    const auto retry = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(retry_seconds));
    for (;;) {
        try {
            reclaimed.push_back(co_await connect_peer(target, id, 0));
            break;
        } catch (const std::exception&) {
            // Still held by the dead node: it answered 1002 and closed.
        }
        co_await sleep_for(retry);
    }
    ++run.ids_free;
    run.last_free = Clock::now();
    run.progress.notify();
}

awaitable<void> join_room(WsClient& client) {
    co_await client.send_text("ROOM " + std::string(room_name));
    const std::string_view reply = co_await client.recv();
    if (!reply.starts_with("ROOM_OK"))
        throw Disconnected("ROOM not answered ROOM_OK, got '" + std::string(reply) + "'");
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

awaitable<void> run_ghost(const Target& target, GhostOptions options) {
    if (target.protocol != ProtocolKind::signalling) throw std::invalid_argument("the PeerJS protocol has no rooms");
    if (target.nodes.size() < 2) throw std::invalid_argument("ghost needs two nodes (--ports SURVIVOR,VICTIM)");
    const std::size_t victim = target.nodes.size() - 1;
    const PeerProtocol protocol(target.protocol);
    Run run(target.executor);
    TaskGroup readers(target.executor);
    std::vector<std::unique_ptr<WsClient>> survivors, victims, reclaimed;
    std::vector<std::string> dead_ids;

    for (int i = 0; i < options.room_members; ++i) {
        const std::string dead = "gv" + std::to_string(i);
        run.dead_members.insert(dead);
        dead_ids.push_back(dead);
        survivors.push_back(co_await connect_peer(target, "gs" + std::to_string(i), 0));
        co_await join_room(*survivors.back());
        readers.spawn(member_loop(run, *survivors.back()));
        victims.push_back(co_await connect_peer(target, dead, victim));
        co_await join_room(*victims.back());
        readers.spawn(victim_loop(*victims.back()));
    }
    for (int i = 0; i < options.session_pairs; ++i) {
        const std::string alive = "ps" + std::to_string(i), dead = "pv" + std::to_string(i);
        dead_ids.push_back(dead);
        auto partner = co_await connect_peer(target, alive, 0);
        auto ghost = co_await connect_peer(target, dead, victim);
        // Half the sessions opened from each side.
        if (i % 2 == 0)
            co_await protocol.open_session(*partner, dead);
        else
            co_await protocol.open_session(*ghost, alive);
        survivors.push_back(std::move(partner));
        readers.spawn(partner_loop(run, *survivors.back()));
        victims.push_back(std::move(ghost));
        readers.spawn(victim_loop(*victims.back()));
    }
    for (int i = 0; i < options.idle_peers; ++i) {
        const std::string dead = "iv" + std::to_string(i);
        dead_ids.push_back(dead);
        victims.push_back(co_await connect_peer(target, dead, victim));
        readers.spawn(victim_loop(*victims.back()));
    }
    // Let the last notices of the set-up arrive.
    co_await sleep_for(std::chrono::milliseconds(500));

    run.killed = true;
    run.killed_at = Clock::now();
    if (::kill(options.victim_pid, SIGKILL) != 0)
        throw std::runtime_error("cannot kill process " + std::to_string(options.victim_pid));
    TaskGroup reclaimers(target.executor);
    for (const auto& id : dead_ids) reclaimers.spawn(reclaim(target, run, id, options.retry_seconds, reclaimed));

    const auto members = static_cast<std::size_t>(options.room_members);
    const auto pairs = static_cast<std::size_t>(options.session_pairs);
    const auto deadline = run.killed_at + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(options.limit_seconds));
    while (!(run.members_told == members && run.partners_closed == pairs && run.ids_free == dead_ids.size())) {
        if (Clock::now() >= deadline) {
            throw Disconnected("ghosts left after " + std::to_string(options.limit_seconds) + " s: members told " +
                               std::to_string(run.members_told) + "/" + std::to_string(members) + ", partners closed " +
                               std::to_string(run.partners_closed) + "/" + std::to_string(pairs) + ", ids free " +
                               std::to_string(run.ids_free) + "/" + std::to_string(dead_ids.size()));
        }
        co_await run.progress.wait_until(deadline);
    }

    for (auto& client : survivors) client->close();
    for (auto& client : victims) client->close();
    for (auto& client : reclaimed) client->close();
    co_await readers.wait_all();
    co_await reclaimers.wait_all();

    const auto since_kill = [&](Clock::time_point at) { return milliseconds(at - run.killed_at); };
    const double told = members ? since_kill(run.last_told) : 0;
    const double closed = pairs ? since_kill(run.last_closed) : 0;
    const double free = since_kill(run.last_free);
    const std::string case_name = "room_members=" + std::to_string(options.room_members) +
                                  "x2 session_pairs=" + std::to_string(options.session_pairs) +
                                  " idle=" + std::to_string(options.idle_peers);
    const Report& report = target.report;
    report.row("ghost", case_name, "members_told", told, "ms");
    report.row("ghost", case_name, "partners_closed", closed, "ms");
    report.row("ghost", case_name, "ids_free", free, "ms");
    report.row("ghost", case_name, "all_gone", std::max({told, closed, free}), "ms");
    report.row("ghost", case_name, "faults", static_cast<double>(run.faults), "messages");
}

}  // namespace bench
