// The request queues, as the driver uses them: zeroed storage is empty,
// oldest first, removal anywhere, a walk that removes as it goes, and every
// operation atomic with the others on the same queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "runtime_fixture.h"

namespace talven::testing {
namespace {

// Requests laid out the way a host may lay them out: packed records at
// arbitrary, possibly odd, addresses.
class Requests {
public:
    // The fill makes the link bytes of a fresh request garbage, so an append that relied on zeroed
    // links would fail. The records are pointers into storage_, which must therefore never be
    // resized, and a copy of this object would still point into the storage of the first.
    explicit Requests(std::size_t count, std::size_t offset = 0) : storage_(count * STRIDE + offset + 16, 0xA5) {
        for (std::size_t i = 0; i < count; ++i)
            records_.push_back(reinterpret_cast<DriverRequest *>(storage_.data() + offset + i * STRIDE));
    }
    DriverRequest *operator[](std::size_t i) { return records_[i]; }
    std::size_t size() const { return records_.size(); }
    const uint8_t *bytes(std::size_t i) const { return reinterpret_cast<const uint8_t *>(records_[i]); }

private:
    // Three filler bytes part each record from the next.
    static constexpr std::size_t STRIDE = sizeof(DriverRequest) + 3;
    std::vector<uint8_t> storage_;
    std::vector<DriverRequest *> records_;
};

// Walks from oldest to newest without removing anything. The walk is many separate calls, so the
// list is only meaningful while no other thread changes the queue.
std::vector<DriverRequest *> contents(RequestQueue *queue) {
    std::vector<DriverRequest *> found;
    for (DriverRequest *request = ops().queueFirst(queue); request; request = ops().queueNext(request))
        found.push_back(request);
    return found;
}

TEST(RequestQueue, ZeroedStorageIsAnEmptyQueue) {
    RequestQueue queue;
    // No set-up operation exists for a queue in these tests: zero bytes alone must make it usable.
    std::memset(&queue, 0, sizeof queue);
    Requests requests(1);
    EXPECT_EQ(ops().queueCount(&queue), 0);
    EXPECT_EQ(ops().queueFirst(&queue), nullptr);
    EXPECT_EQ(ops().queueTakeFirst(&queue), nullptr);
    // This request was never queued and its link bytes are still 0xA5, so removal must answer 0
    // without following them.
    EXPECT_EQ(ops().queueRemove(&queue, requests[0]), 0);
}

TEST(RequestQueue, KeepsArrivalOrderAndCount) {
    RequestQueue queue{};
    Requests requests(4);
    for (std::size_t i = 0; i < requests.size(); ++i) ops().queueAppend(&queue, requests[i]);
    EXPECT_EQ(ops().queueCount(&queue), 4);
    EXPECT_EQ(contents(&queue), (std::vector<DriverRequest *>{requests[0], requests[1], requests[2], requests[3]}));
    // The newest request ends the walk, although its bytes were not zero before the append.
    EXPECT_EQ(ops().queueNext(requests[3]), nullptr);

    EXPECT_EQ(ops().queueFirst(&queue), requests[0]);  // left in place
    EXPECT_EQ(ops().queueCount(&queue), 4);
    EXPECT_EQ(ops().queueTakeFirst(&queue), requests[0]);
    EXPECT_EQ(ops().queueTakeFirst(&queue), requests[1]);
    EXPECT_EQ(ops().queueCount(&queue), 2);
    // A request taken off can be queued again, as the newest.
    ops().queueAppend(&queue, requests[0]);
    EXPECT_EQ(contents(&queue), (std::vector<DriverRequest *>{requests[2], requests[3], requests[0]}));
}

// Removing the oldest moves the head, the newest moves the tail, and the middle one only joins its
// neighbours. Three requests are queued and the fourth is kept back for the tail check. With
// "newest", 2 goes, {0, 1} stay, and the append must give {0, 1, 3}; a tail still pointing at 2
// would lose 3 from the walk.
TEST(RequestQueue, RemovesFromAnyPlace) {
    struct Case {
        const char *what;
        std::size_t removed;
        std::vector<std::size_t> left;
    };
    const Case cases[] = {
        {"oldest", 0, {1, 2}},
        {"middle", 1, {0, 2}},
        {"newest", 2, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RequestQueue queue{};
        Requests requests(4);
        for (std::size_t i = 0; i < 3; ++i) ops().queueAppend(&queue, requests[i]);
        EXPECT_NE(ops().queueRemove(&queue, requests[c.removed]), 0);
        // The zero result lets a caller learn that someone else already took the request.
        EXPECT_EQ(ops().queueRemove(&queue, requests[c.removed]), 0);  // no longer there
        std::vector<DriverRequest *> expected;
        for (std::size_t i : c.left) expected.push_back(requests[i]);
        EXPECT_EQ(contents(&queue), expected);
        EXPECT_EQ(ops().queueCount(&queue), 2);
        // The tail is still right: the next append goes after the survivors.
        ops().queueAppend(&queue, requests[3]);
        expected.push_back(requests[3]);
        EXPECT_EQ(contents(&queue), expected);
    }
}

// Neither queue is empty and each request is linked in one of them, so a removal that trusted the
// request's own links, without checking that it belongs to the given queue, would damage the other
// queue.
TEST(RequestQueue, RemoveOfARequestInAnotherQueueChangesNeither) {
    RequestQueue pending{};
    RequestQueue active{};
    Requests requests(3);
    ops().queueAppend(&pending, requests[0]);
    ops().queueAppend(&pending, requests[1]);
    ops().queueAppend(&active, requests[2]);
    EXPECT_EQ(ops().queueRemove(&pending, requests[2]), 0);
    EXPECT_EQ(ops().queueRemove(&active, requests[0]), 0);
    EXPECT_EQ(contents(&pending), (std::vector<DriverRequest *>{requests[0], requests[1]}));
    EXPECT_EQ(contents(&active), (std::vector<DriverRequest *>{requests[2]}));
}

TEST(RequestQueue, WalkThatRemovesAsItGoes) {
    // The unit-close walk: fetch the next request before removing the current one.
    RequestQueue queue{};
    Requests requests(6);
    for (std::size_t i = 0; i < requests.size(); ++i) ops().queueAppend(&queue, requests[i]);
    for (DriverRequest *request = ops().queueFirst(&queue); request;) {
        DriverRequest *next = ops().queueNext(request);
        // Finds the position by comparing addresses. The search needs no bound, since whatever is
        // in the queue came from requests.
        std::size_t index = 0;
        while (requests[index] != request) ++index;
        // Removes 0, 2 and 4 and keeps 1, 3 and 5, so the walk steps on both from removed and from
        // kept requests.
        if (index % 2 == 0) {
            EXPECT_NE(ops().queueRemove(&queue, request), 0);
        }
        request = next;
    }
    EXPECT_EQ(contents(&queue), (std::vector<DriverRequest *>{requests[1], requests[3], requests[5]}));
    EXPECT_EQ(ops().queueCount(&queue), 3);
}

TEST(RequestQueue, TouchesOnlyTheFirstTwelveBytesOfARequest) {
    // Records at an odd address, as packed host arrays may place them.
    RequestQueue queue{};
    // The offset of 1 puts the first record one byte into the storage.
    Requests requests(3, 1);
    // Copies taken before the first append, so that all later queue operations fall between the
    // two states compared.
    std::vector<std::vector<uint8_t>> before;
    for (std::size_t i = 0; i < requests.size(); ++i)
        before.emplace_back(requests.bytes(i), requests.bytes(i) + sizeof(DriverRequest));
    for (std::size_t i = 0; i < requests.size(); ++i) ops().queueAppend(&queue, requests[i]);
    ops().queueRemove(&queue, requests[1]);
    // Drains what the removal left, so that append, remove and take have all run before the
    // comparison.
    while (ops().queueTakeFirst(&queue)) {}
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(0, std::memcmp(requests.bytes(i) + 12, before[i].data() + 12, sizeof(DriverRequest) - 12))
            << "request " << i;
}

TEST(RequestQueue, OperationsOnOneQueueAreAtomicAcrossThreads) {
    // Producers append, consumers take, and a remover takes requests back at
    // random: every request comes out exactly once and the count never lies.
    constexpr int PRODUCERS = 3;
    // 3 producers with 3000 requests each give 9000 in all.
    constexpr int PER_PRODUCER = 3000;
    RequestQueue queue{};
    Requests requests(PRODUCERS * PER_PRODUCER);
    std::atomic<int> produced{0};
    // Atomics cannot be moved, so the vector gets its full size here and can never grow.
    std::vector<std::atomic<int>> seen(requests.size());
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                // The ranges do not overlap: producer 1 appends requests 3000 to 5999. No request
                // is thus ever queued twice.
                ops().queueAppend(&queue, requests[static_cast<std::size_t>(p * PER_PRODUCER + i)]);
                produced.fetch_add(1);
            }
        });
    // Counts one request that came out, whichever thread took it. seen goes up before taken, so
    // once taken reaches the total each request that came out has its mark. An unknown address is
    // a failure and is not counted.
    auto mark = [&](DriverRequest *request) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i] == request) {
                seen[i].fetch_add(1);
                taken.fetch_add(1);
                return;
            }
        ADD_FAILURE() << "a request that was never queued came out";
    };
    const int total = PRODUCERS * PER_PRODUCER;
    for (int c = 0; c < 2; ++c)
        threads.emplace_back([&] {
            // Runs until all are taken, not until the queue is empty, because it may be empty for
            // a moment while the producers are still appending.
            while (taken.load() < total) {
                if (DriverRequest *request = ops().queueTakeFirst(&queue)) mark(request);
                // Other threads change the queue between any two calls, so no exact count can be
                // expected here, only that it is not negative.
                EXPECT_GE(ops().queueCount(&queue), 0);
            }
        });
    threads.emplace_back([&] {
        // 7919 and 9000 have no common factor, so the steps 0, 7919, 6838 and so on reach every
        // index before one repeats. Keep that true if the counts change. An index not yet queued
        // or already taken makes queueRemove answer 0, and it is not marked.
        for (std::size_t i = 0; taken.load() < total; i = (i + 7919) % requests.size())
            if (ops().queueRemove(&queue, requests[i])) mark(requests[i]);
    });
    // The threads use the locals by reference, so all must end before the final checks and before
    // the function returns.
    for (std::thread &thread : threads) thread.join();

    EXPECT_EQ(ops().queueCount(&queue), 0);
    EXPECT_EQ(ops().queueFirst(&queue), nullptr);
    // Stops at the first wrong request instead of printing up to 9000 failures.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "request " << i;
}

}  // namespace
}  // namespace talven::testing
