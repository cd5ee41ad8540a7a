// The variadic HostServiceProc as the driver calls it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "hostkit/host_service_proc.h"

namespace talven::hostkit {
namespace {

std::atomic<int> fired{0};
std::atomic<int32_t> firedWith{-1};
void onTimer(int32_t port) {
    firedWith = port;
    fired.fetch_add(1);
}

bool eventually(const std::function<bool()> &condition) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    return condition();
}

TEST(HostServiceProc, TimerServicesThroughTheVariadicCall) {
    TimerProc proc = &onTimer;
    int32_t created = talvenHostServiceProc(SVC_CREATE_TIMER, int32_t{7}, proc);
    int16_t id = static_cast<int16_t>(created & 0xFFFF);
    ASSERT_GE(id, 0);
    fired = 0;
    // Ids are passed widened with their sign, periods as ints.
    talvenHostServiceProc(SVC_START_TIMER, static_cast<int32_t>(id), int32_t{0});
    ASSERT_TRUE(eventually([] { return fired.load() == 1; }));
    EXPECT_EQ(firedWith.load(), 7);

    talvenHostServiceProc(SVC_START_TIMER, static_cast<int32_t>(id), int32_t{60000});
    talvenHostServiceProc(SVC_STOP_TIMER, static_cast<int32_t>(id));
    talvenHostServiceProc(SVC_DELETE_TIMER, static_cast<int32_t>(id));
    // The deleted id is gone: starting it does nothing, and a sentinel that
    // fires later proves it.
    talvenHostServiceProc(SVC_START_TIMER, static_cast<int32_t>(id), int32_t{0});
    int32_t sentinel = talvenHostServiceProc(SVC_CREATE_TIMER, int32_t{8}, proc);
    talvenHostServiceProc(SVC_START_TIMER, sentinel, int32_t{20});
    ASSERT_TRUE(eventually([] { return fired.load() == 2; }));
    EXPECT_EQ(firedWith.load(), 8);
    talvenHostServiceProc(SVC_DELETE_TIMER, sentinel);
}

TEST(HostServiceProc, RequestCookiesBracketEveryRequest) {
    RequestCounts before = requestCounts();
    std::set<uint32_t> cookies;
    for (int i = 0; i < 100; ++i) {
        uint32_t cookie = static_cast<uint32_t>(talvenHostServiceProc(SVC_REQUEST_BEGIN));
        EXPECT_NE(cookie, 0u);
        cookies.insert(cookie);
    }
    EXPECT_EQ(cookies.size(), 100u);
    // Any value is accepted, also one no begin produced; the bracket closes.
    for (uint32_t cookie : {*cookies.begin(), 0u, 0xDEADBEEFu})
        EXPECT_EQ(talvenHostServiceProc(SVC_REQUEST_END, int32_t{0}, cookie), 0);
    RequestCounts after = requestCounts();
    EXPECT_EQ(after.begun - before.begun, 100u);
    EXPECT_EQ(after.ended - before.ended, 3u);
}

TEST(HostServiceProc, UnknownCodesAnswerZero) {
    for (int32_t code : {-1, 6, 99}) EXPECT_EQ(talvenHostServiceProc(code), 0);
}

}  // namespace
}  // namespace talven::hostkit
