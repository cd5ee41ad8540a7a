// The table of a port's outstanding requests on its own: what a walk takes
// out, in the table and beyond it, and walks racing the ends of requests
// that are reused and freed right after (the sanitizer builds catch a walk
// that still reads a request after its end).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "hostkit/host.h"
#include "hostkit/outstanding_requests.h"

namespace talven::hostkit {
namespace {

// Marks what a walk takes, in place of the driver's withdrawal.
constexpr uint16_t TAKE_ME = 0x7777;

bool markedForTaking(const Request &request, const void *) { return request.record().hostStatus == TAKE_ME; }
bool everyRequest(const Request &, const void *) { return true; }

// The requests of the chain a walk returned; `length` counts its links.
std::set<const Request *> chainOf(Request *chain, std::size_t *length) {
    std::set<const Request *> requests;
    *length = 0;
    for (Request *request = chain; request; request = OutstandingRequests::nextTaken(*request)) {
        requests.insert(request);
        ++*length;
    }
    return requests;
}

TEST(OutstandingRequests, AWalkTakesOutWhatItIsAskedForInTheTableAndBeyond) {
    constexpr std::size_t COUNT = OutstandingRequests::SLOTS * 2 + 5;  // many in the overflow list
    OutstandingRequests table;
    std::vector<Request> requests(COUNT);
    for (Request &request : requests) table.list(request);
    std::set<const Request *> wanted;
    for (std::size_t i = 0; i < COUNT; i += 3) {
        requests[i].record().hostStatus = TAKE_ME;
        wanted.insert(&requests[i]);
    }
    // Some end before the walk, marked or not, in the table or beyond it.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, COUNT - 1, COUNT - 2, COUNT - 3}) {
        table.unlist(requests[i]);
        wanted.erase(&requests[i]);
    }

    std::size_t length = 0;
    EXPECT_EQ(chainOf(table.takeIf(&markedForTaking, nullptr), &length), wanted);
    EXPECT_EQ(length, wanted.size()) << "each taken once";
    std::size_t again = 0;
    EXPECT_TRUE(chainOf(table.takeIf(&markedForTaking, nullptr), &again).empty());

    // Ending the taken ones changes nothing; the others end as usual.
    for (Request &request : requests) table.unlist(request);
    EXPECT_EQ(table.takeIf(&everyRequest, nullptr), nullptr) << "nothing left listed";

    // Every slot and the overflow list serve again.
    for (Request &request : requests) table.list(request);
    std::size_t all = 0;
    EXPECT_EQ(chainOf(table.takeIf(&everyRequest, nullptr), &all).size(), COUNT);
    EXPECT_EQ(all, COUNT);
}

TEST(OutstandingRequests, OnlyListedSaysWhetherARequestIsTheOnlyOneInTheTableOrBeyond) {
    OutstandingRequests table;
    Request first, second;
    EXPECT_FALSE(table.onlyListed(first)) << "not listed";
    table.list(first);
    EXPECT_TRUE(table.onlyListed(first));
    EXPECT_FALSE(table.onlyListed(second));
    table.list(second);
    EXPECT_FALSE(table.onlyListed(first));
    table.unlist(first);
    EXPECT_TRUE(table.onlyListed(second));

    // `first` goes to the overflow list once the table is full.
    std::vector<Request> others(OutstandingRequests::SLOTS - 1);
    for (Request &other : others) table.list(other);
    table.list(first);
    EXPECT_FALSE(table.onlyListed(first));
    table.unlist(second);
    for (Request &other : others) table.unlist(other);
    EXPECT_TRUE(table.onlyListed(first));
    table.list(second);  // a free slot again
    EXPECT_FALSE(table.onlyListed(first));
    EXPECT_FALSE(table.onlyListed(second));
    table.unlist(first);
    EXPECT_TRUE(table.onlyListed(second));
    table.unlist(second);
}

// Walks are handed a const context, as the port hands its scope.
struct Inspections {
    mutable std::atomic<uint64_t> seen{0};
    mutable std::atomic<uint64_t> afterEnd{0};  // requests read as their owner left them
};

// Reads the request as the port's withdrawal test does, and takes none.
bool inspectOnly(const Request &request, const void *context) {
    const auto *inspections = static_cast<const Inspections *>(context);
    inspections->seen.fetch_add(1);
    if (request.record().count != 1) inspections->afterEnd.fetch_add(1);
    return false;
}

TEST(OutstandingRequests, WalksRacingEndsNeverReadARequestAfterItsEnd) {
    OutstandingRequests table;
    Inspections inspections;
    std::atomic<int> owners{4};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                auto request = std::make_unique<Request>();
                request->record().count = 1;
                table.list(*request);
                std::this_thread::yield();
                table.unlist(*request);
                // Reused, then freed, at once after its end: no walk may
                // still be reading it.
                request->record().count = 2;
                request.reset();
            }
            owners.fetch_sub(1);
        });
    }
    while (owners.load() > 0) EXPECT_EQ(table.takeIf(&inspectOnly, &inspections), nullptr);
    for (std::thread &thread : threads) thread.join();
    EXPECT_GT(inspections.seen.load(), 0u) << "the walks met requests on their way";
    EXPECT_EQ(inspections.afterEnd.load(), 0u);
    EXPECT_EQ(table.takeIf(&everyRequest, nullptr), nullptr);
}

}  // namespace
}  // namespace talven::hostkit
