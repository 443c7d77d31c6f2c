/*
 * Checks Responder, which hands one command outcome to a Deliver callback. All copies share one
 * answer: the first resolve or reject wins, and later ones return false. Dropping every copy
 * unanswered delivers a single rejection naming the command.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/command.hpp"

namespace qk::runtime {
namespace {

// Collects delivered outcomes; the mutex guards the vector against deliveries from several threads
// at once.
struct Sink {
    std::mutex m;
    std::vector<CommandOutcome> got;
    Responder::Deliver deliver() {
        return [this](CommandOutcome o) {
            std::lock_guard lock(m);
            got.push_back(std::move(o));
        };
    }
};

TEST(Responder, FirstOutcomeWinsAndLaterOnesAreIgnored) {
    Sink sink;
    {
        Responder r("get_state", sink.deliver());
        Responder copy = r;
        EXPECT_TRUE(r.resolve(Json{{"phase", "idle"}}));
        EXPECT_FALSE(copy.reject("too late"));
        EXPECT_FALSE(r.resolve(1));
        EXPECT_TRUE(copy.answered());
    }
    // The outcome was delivered at the first resolve; the copies leaving scope add nothing.
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_TRUE(sink.got[0].ok);
    EXPECT_EQ(sink.got[0].reply, (Json{{"phase", "idle"}}));
}

TEST(Responder, DroppedUnansweredRejectsOnce) {
    Sink sink;
    {
        Responder r("refresh_system", sink.deliver());
        Responder a = r, b = r;
    }
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_FALSE(sink.got[0].ok);
    // Three copies (r, a and b) yield one rejection, not three.
    EXPECT_EQ(sink.got[0].error, "Command refresh_system ended without a reply");
}

TEST(Responder, RacingThreadsDeliverExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        Sink sink;
        {
            Responder r("check_for_update", sink.deliver());
            std::atomic<int> wins{0};
            std::vector<std::thread> ts;
            // Eight threads each hold a copy. Odd ones resolve and even ones reject, and exactly
            // one call may return true. The 50 rounds give races more chances to show.
            for (int i = 0; i < 8; ++i)
                ts.emplace_back([r, i, &wins] { wins += (i % 2 ? r.resolve(i) : r.reject("no")) ? 1 : 0; });
            for (auto& t : ts) t.join();
            EXPECT_EQ(wins.load(), 1);
        }
        EXPECT_EQ(sink.got.size(), 1u);
    }
}

}  // namespace
}  // namespace qk::runtime
