// The gateway's parts that decide alone: value coding, read planning, the
// outage buffer and its store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "gateway/config.h"
#include "gateway/outage_buffer.h"
#include "gateway/read_plan.h"
#include "gateway/tag_codec.h"
#include "gateway_fixture.h"

namespace talven::gateway {
namespace {

TagConfig tagOf(TagType type, WordOrder order = WordOrder::LOW_FIRST, double scale = 1, double offset = 0) {
    TagConfig tag;
    tag.type = type;
    tag.wordOrder = order;
    tag.scale = scale;
    tag.offset = offset;
    return tag;
}

// Each case is decoded and encoded again and has to give back the same words. A value is raw *
// scale + offset: 0xFFFC is -4 as int16, and -4 * 0.5 - 10 is -12. The word order says which word
// holds the upper half, so 0x5678, 0x1234 low first and 0x1234, 0x5678 high first are the same
// number.
TEST(TagCodec, WordsAndValuesBothWays) {
    struct Case {
        TagConfig tag;
        std::vector<uint16_t> words;
        double value;
    } cases[] = {
        {tagOf(TagType::BOOL), {1}, 1},
        {tagOf(TagType::INT16), {0x8000}, -32768},
        {tagOf(TagType::UINT16), {0xFFFF}, 65535},
        {tagOf(TagType::INT32), {0x0000, 0x8000}, -2147483648.0},
        {tagOf(TagType::INT32, WordOrder::HIGH_FIRST), {0xFFFE, 0x7960}, -100000},
        {tagOf(TagType::UINT32), {0x5678, 0x1234}, 0x12345678},
        {tagOf(TagType::UINT32, WordOrder::HIGH_FIRST), {0x1234, 0x5678}, 0x12345678},
        {tagOf(TagType::FLOAT32), {0x0000, 0xC1A4}, -20.5},
        {tagOf(TagType::FLOAT32, WordOrder::HIGH_FIRST), {0x3FC0, 0x0000}, 1.5},
        {tagOf(TagType::INT16, WordOrder::LOW_FIRST, 0.5, -10), {0xFFFC}, -12},
        {tagOf(TagType::UINT16, WordOrder::LOW_FIRST, 0.1, 0), {123}, 12.3},
    };
    for (const Case &c : cases) {
        // Decoding is compared with a tolerance because a product such as 123 * 0.1 is not exact
        // in floating point. The words are compared exactly, so encoding has to come back to 123
        // all the same.
        TagValues decoded = decodeWords(c.tag, c.words.data(), 1);
        EXPECT_NEAR(decoded[0], c.value, 1e-9) << typeName(c.tag.type) << " " << c.value;
        std::vector<uint16_t> words;
        std::string why;
        ASSERT_TRUE(encodeValue(c.tag, nlohmann::json(c.value), 1, false, &words, &why)) << why;
        EXPECT_EQ(words, c.words) << typeName(c.tag.type) << " " << c.value;
    }
}

// The range check applies to (value - offset) / scale, not to the value as written. With scale
// 0.1, 6553.5 becomes 65535 and fits a uint16, while 6553.6 becomes 65536 and does not. With
// offset 100, 99 becomes -1, which int16 takes and uint16 refuses.
TEST(TagCodec, WritesOutsideTheTypeAfterInverseScalingAreRefused) {
    struct Case {
        TagConfig tag;
        nlohmann::json value;
        const char *error;  // "" accepted
    } cases[] = {
        {tagOf(TagType::INT16), 32767, ""},
        {tagOf(TagType::INT16), 32768, "outside the int16 range"},
        {tagOf(TagType::UINT16), -1, "outside the uint16 range"},
        {tagOf(TagType::UINT16, WordOrder::LOW_FIRST, 0.1), 6553.5, ""},
        {tagOf(TagType::UINT16, WordOrder::LOW_FIRST, 0.1), 6553.6, "65536 after scaling"},
        {tagOf(TagType::INT16, WordOrder::LOW_FIRST, 1, 100), 99, ""},
        {tagOf(TagType::UINT16, WordOrder::LOW_FIRST, 1, 100), 99, "outside the uint16 range"},
        {tagOf(TagType::UINT32), 4294967296.0, "outside the uint32 range"},
        {tagOf(TagType::INT32), -2147483648.0, ""},
        {tagOf(TagType::FLOAT32), 1e39, "outside the float32 range"},
        {tagOf(TagType::BOOL), 2, "bool tag takes"},
        {tagOf(TagType::BOOL), true, ""},
        {tagOf(TagType::INT16), true, "takes a number"},
        {tagOf(TagType::INT16), nlohmann::json::array({1}), "one value"},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> words;
        std::string why;
        bool ok = encodeValue(c.tag, c.value, 1, false, &words, &why);
        // An empty error text marks an accepted case. For the others the reason has to contain the
        // given part, so the rest of the message may change freely.
        EXPECT_EQ(ok, *c.error == '\0') << c.value << ": " << why;
        if (!ok) {
            EXPECT_NE(why.find(c.error), std::string::npos) << c.value << ": " << why;
        }
    }
}

TEST(TagCodec, DeadbandDecidesWhatCountsAsAChange) {
    TagConfig tag = tagOf(TagType::FLOAT32);
    EXPECT_TRUE(changedPastDeadband(tag, {1.0}, {1.0001}));  // no deadband: any change
    EXPECT_FALSE(changedPastDeadband(tag, {1.0}, {1.0}));
    tag.deadband = 0.5;
    EXPECT_FALSE(changedPastDeadband(tag, {1.0}, {1.5}));
    EXPECT_TRUE(changedPastDeadband(tag, {1.0}, {1.51}));
    EXPECT_TRUE(changedPastDeadband(tag, {1.0, 2.0}, {1.0, 1.4}));  // any element of an array
}

// The tag number is what comes back in the parts of a planned read, so it ties a part to its entry
// in the list.
PlannedTag planned(std::size_t tag, int16_t unit, int32_t device, bool bits, int32_t start, int32_t count,
                   bool mergeable = true) {
    TagElements e;
    e.read.device = device;
    e.read.bitAccess = bits;
    e.read.start = start;
    e.read.count = count;
    e.mergeable = mergeable;
    return {tag, unit, e};
}

TEST(ReadPlan, NeighboursShareAReadWithinTheLimit) {
    auto limit = [](int16_t, bool bits) { return bits ? 64 : 10; };
    // D (row 32): 0-1, 2, 5 merge; 9-10 would pass 10 words from 0; another
    // unit and a bit row stay apart; a tag that may not merge reads alone.
    std::vector<PlannedTag> tags{
        planned(0, 0, 32, false, 5, 1), planned(1, 0, 32, false, 0, 2),         planned(2, 0, 32, false, 2, 1),
        planned(3, 0, 32, false, 9, 2), planned(4, 1, 32, false, 3, 1),         planned(5, 0, 20, true, 7, 1),
        planned(6, 0, 20, true, 60, 4), planned(7, 0, 32, false, 11, 1, false), planned(8, 0, 32, false, 10, 1),
    };
    // The tags are given out of order on purpose of the check: the plan has to come back sorted by
    // unit, device and start. Words 0 to 5 form one read, including the unused words 3 and 4.
    // Going on to word 10 would make 11 words, so a new read starts at 9, and tag 8 at word 10
    // already lies inside it.
    std::vector<PlannedRead> reads = planReads(tags, limit);
    // A part is a tag and its offset from the start of the read. Bit tag 6 starts at 60 in a read
    // that starts at 7, so its offset is 53, and its four bits make the read 57 long, within the
    // limit of 64.
    struct Expected {
        int16_t unit;
        int32_t device, start, count;
        std::vector<std::pair<std::size_t, int32_t>> parts;
    } expected[] = {
        {0, 20, 7, 57, {{5, 0}, {6, 53}}}, {0, 32, 0, 6, {{1, 0}, {2, 2}, {0, 5}}},
        {0, 32, 9, 2, {{3, 0}, {8, 1}}},   {0, 32, 11, 1, {{7, 0}}},
        {1, 32, 3, 1, {{4, 0}}},
    };
    ASSERT_EQ(reads.size(), std::size(expected));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].unitSlot, expected[i].unit) << i;
        EXPECT_EQ(reads[i].range.device, expected[i].device) << i;
        EXPECT_EQ(reads[i].range.start, expected[i].start) << i;
        EXPECT_EQ(reads[i].range.count, expected[i].count) << i;
        std::vector<std::pair<std::size_t, int32_t>> parts;
        for (const auto &p : reads[i].parts) parts.push_back({p.tag, p.offset});
        EXPECT_EQ(parts, expected[i].parts) << i;
    }
}

// Acknowledges each update before asking for the next, so the updates returned have left the
// buffer for good.
std::vector<std::string> drain(OutageBuffer &buffer) {
    std::vector<std::string> out;
    Update u;
    while (buffer.next(&u)) {
        out.push_back(u.topic + "=" + u.payload);
        buffer.acknowledge(u.seq);
    }
    return out;
}

TEST(OutageBuffer, FullBufferReplacesATagsOldestValueAndCountsTheLoss) {
    OutageBuffer buffer(3, nullptr);
    buffer.push("a", "1", true);
    buffer.push("b", "1", true);
    buffer.push("a", "2", true);
    buffer.push("a", "3", true);  // a=1 makes room
    buffer.push("c", "1", true);  // c has none waiting: the oldest (b=1) goes
    EXPECT_EQ(buffer.dropped(), 2u);
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"a=2", "a=3", "c=1"}));

    // Handed out to the broker, not acknowledged: not taken back for room,
    // and sent again in order after a lost connection.
    buffer.push("a", "4", true);
    Update sent;
    ASSERT_TRUE(buffer.next(&sent));
    buffer.push("a", "5", true);
    buffer.push("r", "ok", false);
    buffer.push("a", "6", true);  // a=5 makes room, not a=4 which is out
    // Puts a=4 back at the front, where it was before it was handed out. The loss of a=5 adds to
    // the two counted earlier, which makes three.
    buffer.requeue();
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"a=4", "r=ok", "a=6"}));
    EXPECT_EQ(buffer.dropped(), 3u);
}

TEST(OutageBuffer, StoreHoldsWhatWasCommittedAndRestoresItInOrder) {
    test::TempDir dir;
    const std::string path = dir.file("buffer.db");
    {
        OutageBuffer buffer(100, std::make_unique<UpdateStore>(path));
        // The payload is the running number and the topics alternate, so a restore that grouped
        // updates by topic would break the expected order.
        for (int i = 0; i < 50; ++i) buffer.push("t/" + std::to_string(i % 3), std::to_string(i), i % 5 != 0);
        Update u;
        ASSERT_TRUE(buffer.next(&u));
        buffer.acknowledge(u.seq);  // delivered: gone from the store too
        buffer.commit();
        // Pushed after the commit. The store then holds updates 1 to 49, since 0 was acknowledged,
        // and a second buffer on the same file restores 49. The first buffer's destructor adds
        // this one, which makes 50.
        buffer.push("t/late", "50", true);
        // What a process that crashed now would find: the commit, not the
        // update after it.
        EXPECT_EQ(OutageBuffer(100, std::make_unique<UpdateStore>(path)).restored(), 49u);
    }  // a clean end commits the rest
    OutageBuffer restarted(100, std::make_unique<UpdateStore>(path));
    EXPECT_EQ(restarted.restored(), 50u);
    restarted.push("x", "new", true);
    std::vector<std::string> all = drain(restarted);
    ASSERT_EQ(all.size(), 51u);
    // Update 0 was delivered before the restart, so update i is found at index i - 1.
    for (int i = 1; i < 50; ++i)
        EXPECT_EQ(all[static_cast<std::size_t>(i - 1)], "t/" + std::to_string(i % 3) + "=" + std::to_string(i));
    EXPECT_EQ(all[49], "t/late=50");
    EXPECT_EQ(all[50], "x=new");  // numbering goes on after the restored ones
}

}  // namespace
}  // namespace talven::gateway

namespace talven::gateway {
namespace {

// Loads the example from the source tree, so an edit that stops it from loading fails here. The
// size is asserted because lines[0] is read next.
TEST(GatewayExamples, DemoConfigurationLoads) {
    GatewayConfig config = loadConfig(TALVEN_SOURCE_DIR "/gateway/examples/demo.toml");
    EXPECT_EQ(config.broker.host, "127.0.0.1");
    EXPECT_EQ(config.broker.port, 1883);
    ASSERT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.lines[0].port, "");  // the built-in simulator
    EXPECT_FALSE(config.tags.empty());
}

}  // namespace
}  // namespace talven::gateway
