// Handshake, dispatch and removal over a directory whose steps suspend, as a
// shared one does: the guarantees of a single node hold when other tasks run
// between a test and its step, and between a step and its answer.

#include "signalling_harness.hpp"
#include "suspending_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using fake::ConnPtr;
using fake::Effect;
using fake::Harness;
using fake::SuspendingDirectory;
using fake::what;

// The close code and reason a connection is expected to get when it asks for an id that another
// connection already holds.
const std::pair<std::uint16_t, std::string> invalid_uid{1002, "invalid peer uid"};

// A harness whose service works on a suspending directory over its registry.
struct Suspended {
    // The raw pointer is taken before ownership moves into the signalling service, so tests can
    // steer held steps. h is declared before dir and so is constructed first. The pointer stays
    // valid for as long as h lives.
    explicit Suspended(Effect effect) {
        auto d = std::make_unique<SuspendingDirectory>(h.registry(), h.loop.executor(), effect);
        dir = d.get();
        h.signalling().use_directory(std::move(d));
    }
    // Held steps go on, so every task ends before the loop does.
    ~Suspended() {
        // The destructor body runs before h is destroyed. Releasing every held step and settling
        // there leaves no task suspended when the loop goes away.
        dir->hold = false;
        dir->release_all();
        h.settle();
    }

    /// Lets the first held step of this name go on and runs until all wait.
    void release(const std::string& step) {
        // release returns false when no step of that name is held. The ASSERT then ends only this
        // helper, and the message names the step.
        ASSERT_TRUE(dir->release(step)) << step << " is not held";
        h.settle();
    }
    /// Stops holding and runs everything to its end.
    void run_free() {
        dir->hold = false;
        dir->release_all();
        h.settle();
    }
    /// Whether a fresh connection can register `id` now.
    bool claimable(const std::string& id) {
        // A connection is accepted only when its sole reply is "HELLO". Hanging up and settling
        // afterwards gives the claim back, so probing leaves the registry as it found it.
        auto c = h.connect();
        h.start(c);
        c->push("HELLO " + id);
        h.settle();
        const bool ok = c->texts() == std::vector<std::string>{"HELLO"};
        c->hang_up();
        h.settle();
        return ok;
    }

    Harness h;
    SuspendingDirectory* dir;
};

// Each TEST_P below runs once with the late effect and once with the early one, named after the
// effect.
class EveryEffect : public testing::TestWithParam<Effect> {};
INSTANTIATE_TEST_SUITE_P(Directory, EveryEffect, testing::Values(Effect::late, Effect::early),
                         [](const auto& info) { return info.param == Effect::late ? "late" : "early"; });

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every message each client received, by client, and the console lines
// (sorted: tasks that run at once may interleave differently), for one
// scripted story.
std::map<std::string, std::vector<std::string>> story(Harness& h) {
    // Five registered peers play a fixed script of sessions, rooms, relays and refused commands,
    // then erin and alice leave. Settling after each step keeps the script's order even when
    // directory steps suspend.
    std::map<std::string, ConnPtr> c;
    for (const char* id : {"alice", "bob", "carol", "dave", "erin"}) c[id] = h.peer(id);
    const std::vector<std::pair<std::string, std::string>> script{
        {"alice", "SESSION bob"},
        {"alice", "offer"},
        {"bob", "answer"},
        {"carol", "SESSION alice"},
        {"carol", "SESSION zed"},
        {"carol", "ROOM r"},
        {"dave", "ROOM r"},
        {"erin", "ROOM r"},
        {"dave", "ROOM_PEER_LIST"},
        {"dave", "ROOM_PEER_MSG carol hi"},
        {"dave", "ROOM_PEER_MSG alice hi"},
        {"dave", "ROOM_PEER_MSG zed hi"},
        {"carol", "ROOM q"},
    };
    for (const auto& [id, text] : script) {
        c[id]->push(text);
        h.settle();
    }
    c["erin"]->hang_up();
    h.settle();
    c["alice"]->hang_up();
    h.settle();
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, conn] : c) out[id] = conn->texts();
    out["console"] = h.lines();
    // Console lines are sorted because suspended tasks may interleave their lines differently from
    // one node.
    std::sort(out["console"].begin(), out["console"].end());
    return out;
}

TEST_P(EveryEffect, StoriesGetTheSameRepliesAsOnOneNode) {
    Harness memory;
    // The plain Harness, without a suspending directory, gives the expected replies. The suspended
    // run must match it for every client and the console.
    const auto expected = story(memory);
    Suspended s(GetParam());
    const auto got = story(s.h);
    for (const auto& [who, texts] : expected) EXPECT_EQ(got.at(who), texts) << who;
    // Every claim must have been returned once all connections in the story have gone or been
    // handled.
    EXPECT_TRUE(s.h.registry().claims().empty());
}

TEST(DirectorySteps, RelaysTakeNoStep) {
    Suspended s(Effect::late);
    auto alice = s.h.peer("alice");
    auto bob = s.h.peer("bob");
    auto carol = s.h.peer("carol");
    auto dave = s.h.peer("dave");
    alice->push("SESSION bob");
    carol->push("ROOM r");
    dave->push("ROOM r");
    s.h.settle();

    // calls lists the directory steps taken. If it is unchanged across the relays, a session
    // relay, a binary relay, a room message and a room list touch the directory not at all.
    const auto before = s.dir->calls;
    alice->push("offer");
    bob->push_binary(std::string("\x00\x01", 2));
    carol->push("ROOM_PEER_MSG dave hi");
    carol->push("ROOM_PEER_LIST");
    s.h.settle();
    EXPECT_EQ(s.dir->calls, before);
    EXPECT_EQ(bob->texts().back(), "offer");
    EXPECT_EQ(dave->texts().back(), "ROOM_PEER_MSG carol hi");
    EXPECT_EQ(carol->texts().back(), "ROOM_PEER_LIST dave");
}

TEST_P(EveryEffect, OneIdOneConnection) {
    Suspended s(GetParam());
    // With hold on, all three "HELLO alice" claims reach the directory and wait there together
    // before any of them lands.
    s.dir->hold = true;
    std::vector<ConnPtr> claimants;
    for (int i = 0; i < 3; ++i) {
        claimants.push_back(s.h.connect());
        s.h.start(claimants.back());
        claimants.back()->push("HELLO alice");
    }
    s.h.settle();
    ASSERT_EQ(s.dir->held().size(), 3u);
    s.run_free();

    int winners = 0;
    for (const auto& c : claimants) {
        if (c->texts() == std::vector<std::string>{"HELLO"}) {
            ++winners;
            EXPECT_EQ(s.h.holder("alice"), c);
        } else {
            // Each loser must be refused with the invalid-uid close and must not have received
            // "HELLO".
            EXPECT_EQ(c->close_frame, invalid_uid);
        }
    }
    EXPECT_EQ(winners, 1);
}

TEST_P(EveryEffect, ConnectionEndingWhileItsStepIsInFlightGivesBackWhatWasGranted) {
    // alice ends while the n-th step of "HELLO alice", "ROOM r" is in flight.
    const std::vector<std::string> steps{"claim", "register_peer", "join_room"};
    // This runs once for each step that alice's connection may be in when it ends. A fresh
    // Suspended is made each time, so no state carries over between rounds.
    for (const std::string& ending : steps) {
        SCOPED_TRACE("ends during " + ending);
        Suspended s(GetParam());
        auto bob = s.h.peer("bob");
        bob->push("ROOM r");
        s.h.settle();
        // bob's earlier replies are cleared, so only notices caused by alice are counted below.
        bob->sent.clear();

        s.dir->hold = true;
        // The calls from bob's setup are skipped later by starting the count at this index.
        const std::size_t bobs_calls = s.dir->calls.size();
        auto alice = s.h.connect();
        s.h.start(alice);
        alice->push("HELLO alice");
        alice->push("ROOM r");
        s.h.settle();
        for (const std::string& step : steps) {
            // The steps before the chosen one are released in order. For example, with ending ==
            // "register_peer" only "claim" is released, leaving register_peer as the single held
            // step when alice hangs up.
            if (step == ending) break;
            s.release(step);
        }
        ASSERT_EQ(s.dir->held(), std::vector<std::string>{ending});
        alice->hang_up();
        s.run_free();

        EXPECT_EQ(s.h.status("alice"), "unregistered");
        EXPECT_TRUE(s.h.registry().claims().empty());
        EXPECT_EQ(s.h.registry().rooms().at("r"), signalling::IdSet{"bob"});
        EXPECT_EQ(s.h.status("bob"), "r");
        EXPECT_FALSE(bob->ended());
        // A member is told alice left exactly when her join landed.
        const auto& calls = s.dir->calls;
        // bob must get "ROOM_PEER_LEFT alice" exactly when a join_room step for alice appears
        // among the recorded calls, and never otherwise.
        const bool joined = std::count(calls.begin() + bobs_calls, calls.end(), "join_room") == 1;
        const auto& got = bob->texts();
        EXPECT_EQ(std::count(got.begin(), got.end(), "ROOM_PEER_LEFT alice"), joined ? 1 : 0);
        // A fresh connection can take "alice" again, so whatever the ended connection was granted
        // has been given back.
        EXPECT_TRUE(s.claimable("alice"));
    }
}

TEST_P(EveryEffect, RemovalTouchesOnlyItsOwnConnectionsRegistration) {
    Suspended s(GetParam());
    auto alice = s.h.peer("alice");
    auto bob = s.h.peer("bob");
    alice->push("SESSION bob");
    s.h.settle();

    // alice leaves: bob's record goes with her, and bob's own task has not
    // yet noticed its close when a new connection registers bob.
    bob->quiet_close = true;
    alice->hang_up();
    s.h.settle();
    ASSERT_TRUE(bob->ended());
    auto bob2 = s.h.peer("bob");
    // Drains the console lines so far, so the check below sees only what the old bob's removal
    // prints.
    s.h.lines();

    bob->wake();
    s.h.settle();
    // Waking the old connection must not unregister or close bob2, nor print a disconnect line for
    // bob.
    EXPECT_EQ(s.h.holder("bob"), bob2);
    EXPECT_EQ(s.h.status("bob"), "idle");
    EXPECT_FALSE(bob2->ended());
    EXPECT_FALSE(has_line(s.h.lines(), "Disconnected from peer 'bob' at ('192.0.2.2', 40002)"));
}

TEST(DirectorySteps, PeerPairedWhileBeingRemovedTakesItsSessionAlong) {
    Suspended s(Effect::late);
    auto alice = s.h.peer("alice");
    auto carol = s.h.peer("carol");
    s.h.lines();

    s.dir->hold = true;
    alice->hang_up();
    s.h.settle();
    // Releasing end_session lets alice's removal move on until it holds at unregister, with
    // alice's record still present.
    s.release("end_session");
    ASSERT_EQ(s.dir->held(), std::vector<std::string>{"unregister"});
    // carol pairs with alice before alice's record is deleted.
    carol->push("SESSION alice");
    s.h.settle();
    // carol's pairing lands against the record that is about to be removed and is granted.
    s.release("pair_session");
    EXPECT_EQ(carol->texts(), std::vector<std::string>{"SESSION_OK"});
    s.run_free();

    // The later unregister still tears down the session it finds, so carol is closed. Both the
    // peer and session tables end empty, and neither task fails.
    EXPECT_TRUE(carol->ended()) << "a departing peer closes its partner";
    EXPECT_TRUE(s.h.registry().peers().empty());
    EXPECT_TRUE(s.h.registry().sessions().empty());
    const auto lines = s.h.lines();
    EXPECT_TRUE(has_line(lines, "Closing connection to carol"));
    EXPECT_TRUE(has_line(lines, "Disconnected from peer 'alice' at ('192.0.2.1', 40001)"));
    EXPECT_EQ(s.h.task_failure(alice), nullptr);
    EXPECT_EQ(s.h.task_failure(carol), nullptr);
}

// Every session pairs two peers both ways, and their records say so.
void expect_sessions_whole(Harness& h) {
    // Each session entry must have its mirror entry, and both peers must report the status
    // "session".
    for (const auto& [id, other] : h.registry().sessions()) {
        EXPECT_EQ(h.registry().sessions().at(other), id);
        EXPECT_EQ(h.status(id), "session");
    }
    // Conversely, a peer whose record says "session" must appear in the session table.
    for (const auto& [id, record] : h.registry().peers())
        if (record.status == "session") {
            EXPECT_TRUE(h.registry().sessions().contains(id)) << id;
        }
}

TEST(DirectorySteps, SessionAndRoomStepsAreAtomic) {
    // alice asks for a session (or a room) while carol asks for alice; the
    // steps wait in either order. The one that lands second finds alice busy,
    // or finds alice paired: then alice's command is what she sent to carol.
    struct Case {
        std::string alice_sends;
        bool alice_first;
        std::vector<std::string> alice_gets, carol_gets;
        // The status alice is expected to have once both steps have run.
        std::string alice_status;
    };
    const std::vector<Case> cases{
        {"SESSION bob", true, {"SESSION_OK"}, {"ERROR peer 'alice' busy"}, "session"},
        {"SESSION bob", false, {}, {"SESSION_OK", "SESSION bob"}, "session"},
        {"ROOM r", true, {"ROOM_OK "}, {"ERROR peer 'alice' busy"}, "r"},
        {"ROOM r", false, {}, {"SESSION_OK", "ROOM r"}, "session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alice_sends + (c.alice_first ? ", alice first" : ", carol first"));
        Suspended s(Effect::late);
        auto alice = s.h.peer("alice");
        auto bob = s.h.peer("bob");
        auto carol = s.h.peer("carol");
        s.dir->hold = true;
        const auto first = c.alice_first ? alice : carol;
        const auto second = c.alice_first ? carol : alice;
        first->push(first == alice ? c.alice_sends : "SESSION alice");
        s.h.settle();
        second->push(second == alice ? c.alice_sends : "SESSION alice");
        s.h.settle();
        // Both steps must be held at once before either lands, so what decides the outcome is only
        // the directory order.
        ASSERT_EQ(s.dir->held().size(), 2u);
        s.run_free();

        EXPECT_EQ(alice->texts(), c.alice_gets);
        EXPECT_EQ(carol->texts(), c.carol_gets);
        EXPECT_EQ(s.h.status("alice"), c.alice_status);
        if (!c.alice_first) {
            // When carol wins, alice's "SESSION bob" must reach carol as text and not pair bob.
            EXPECT_EQ(s.h.status("bob"), "idle");
            EXPECT_TRUE(bob->texts().empty());
        }
        expect_sessions_whole(s.h);
        for (const auto& conn : {alice, bob, carol}) EXPECT_FALSE(conn->ended());
    }
}

TEST(DirectorySteps, TwoCallersOfOnePeerPairOnce) {
    Suspended s(Effect::late);
    auto alice = s.h.peer("alice");
    auto bob = s.h.peer("bob");
    auto carol = s.h.peer("carol");
    s.dir->hold = true;
    alice->push("SESSION bob");
    s.h.settle();
    carol->push("SESSION bob");
    s.h.settle();
    ASSERT_EQ(s.dir->held().size(), 2u);
    s.run_free();
    EXPECT_EQ(alice->texts(), std::vector<std::string>{"SESSION_OK"});
    EXPECT_EQ(carol->texts(), std::vector<std::string>{"ERROR peer 'bob' busy"});
    // alice's request was held first and wins. The table maps bob back to alice, and carol is
    // refused as busy.
    EXPECT_EQ(s.h.registry().sessions().at("bob"), "alice");
    expect_sessions_whole(s.h);
}

TEST(DirectorySteps, SimultaneousJoinsLearnOfEachOtherExactlyOnce) {
    // Joins land in the order released; the walks run while later joins land.
    const std::vector<std::string> ids{"p1", "p2", "p3", "p4"};
    // Pushes go in each listed order. Because release frees the first held join_room, the joins
    // land in the order pushed.
    const std::vector<std::vector<int>> orders{{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
    for (const auto& order : orders) {
        Suspended s(Effect::late);
        std::map<std::string, ConnPtr> peers;
        for (const auto& id : ids) peers[id] = s.h.peer(id);
        s.dir->hold = true;
        for (int i : order) {
            peers[ids[i]]->push("ROOM r");
            s.h.settle();
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_TRUE(s.dir->release("join_room"));
            // Settling only after the second and fourth release lets joins one and two land
            // together, then joins three and four.
            if (i % 2 == 1) s.h.settle();  // some land together, some apart
        }
        s.run_free();

        std::multiset<std::pair<std::string, std::string>> expected;
        for (const auto& a : ids)
            for (const auto& b : ids)
                if (a != b) expected.emplace(a, b);
        // Four ids give twelve ordered pairs, and each must be learned exactly once.
        EXPECT_EQ(acquaintances(peers), expected);
        EXPECT_EQ(s.h.registry().rooms().at("r").size(), ids.size());
    }
}

TEST_P(EveryEffect, WalksSkipMembersThatLeftAndListsAgreeWithNotices) {
    Suspended s(GetParam());
    auto alice = s.h.peer("alice");
    auto bob = s.h.peer("bob");
    auto carol = s.h.peer("carol");
    alice->push("ROOM r");
    bob->push("ROOM r");
    s.h.settle();
    alice->sent.clear();
    bob->sent.clear();

    // carol's join lands; while her "ROOM_OK" is on its way, alice leaves.
    carol->hold_next_send();
    carol->push("ROOM r");
    s.h.settle();
    // The held "ROOM_OK" already counts among carol's texts.
    ASSERT_EQ(carol->texts().size(), 1u);
    alice->hang_up();
    s.h.settle();
    s.h.lines();
    carol->release();
    s.h.settle();

    const auto lines = s.h.lines();
    // No console line may show a message sent to alice after she left.
    for (const auto& line : lines) EXPECT_EQ(line.find("-> alice"), std::string::npos) << line;
    EXPECT_EQ(bob->texts(), (std::vector<std::string>{"ROOM_PEER_LEFT alice", "ROOM_PEER_JOINED carol"}));
    const auto& got = carol->texts();
    EXPECT_TRUE(got[0] == "ROOM_OK alice bob" || got[0] == "ROOM_OK bob alice") << got[0];
    // carol's list may name alice, so she must also get exactly one notice that alice left.
    EXPECT_EQ(std::count(got.begin(), got.end(), "ROOM_PEER_LEFT alice"), 1) << "the list named alice";
}

TEST(DirectorySteps, SendsToGonePeersAreDropped) {
    for (const std::string setup : {"SESSION bob", "ROOM r"}) {
        SCOPED_TRACE(setup);
        Suspended s(Effect::late);
        auto alice = s.h.peer("alice");
        auto bob = s.h.peer("bob");
        if (setup == "ROOM r") bob->push("ROOM r");
        alice->push(setup);
        s.h.settle();

        // bob's link breaks before his own task notices.
        bob->break_link();
        alice->push(setup == "ROOM r" ? "ROOM_PEER_MSG bob hi" : "offer");
        alice->push(setup == "ROOM r" ? "ROOM_PEER_MSG bob again" : "again");
        s.h.settle();
        // Failed sends to bob must neither stop nor fail alice's task.
        EXPECT_TRUE(s.h.task_running(alice));
        EXPECT_FALSE(alice->ended());
        EXPECT_EQ(s.h.task_failure(alice), nullptr);
    }
}

TEST(DirectorySteps, RemovalCompletesWhenAStepFails) {
    struct Case {
        std::string failing, setup;
    };
    const std::vector<Case> cases{{"end_session", "SESSION bob"}, {"leave_room", "ROOM r"}, {"unregister", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        Suspended s(Effect::late);
        auto alice = s.h.peer("alice");
        auto bob = s.h.peer("bob");
        if (!c.setup.empty()) {
            alice->push(c.setup);
            s.h.settle();
        }
        s.h.lines();
        // The named directory step throws during alice's removal. The task ends with that error,
        // but the disconnect line is still printed.
        s.dir->failing_step = c.failing;
        alice->hang_up();
        s.h.settle();

        EXPECT_FALSE(s.h.task_running(alice));
        EXPECT_EQ(what(s.h.task_failure(alice)), "directory unreachable in " + c.failing);
        EXPECT_TRUE(has_line(s.h.lines(), "Disconnected from peer 'alice' at ('192.0.2.1', 40001)"));
        // Cleared so the destructor's final settle runs without failures.
        s.dir->failing_step.clear();
    }
}

}  // namespace
