// The ring of a TUN flow's downward bytes: memory comes with the bytes, beyond the first
// chunk only while the budget grants it, and goes as they are read.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "proxy/tun/chunk_ring.h"

namespace orsan::proxy::tun {
namespace {

constexpr std::size_t chunk = ChunkRing::chunk;

std::size_t fill(ChunkRing& ring, std::uint8_t& next) {
    std::size_t total = 0;
    for (auto space = ring.freeSpan(); !space.empty(); space = ring.freeSpan()) {
        for (auto& b : space) b = next++;
        ring.commit(space.size());
        total += space.size();
    }
    return total;
}

// Reads everything back, all parts at once as the stack does; false when a byte is not
// the one expected.
bool drain(ChunkRing& ring, std::uint8_t& next) {
    std::span<const std::uint8_t> parts[ChunkRing::limit / ChunkRing::chunk];
    while (std::size_t n = ring.filledSpans(parts)) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (auto b : parts[i]) {
                if (b != next++) return false;
            }
            total += parts[i].size();
        }
        ring.consume(total);
    }
    return ring.size() == 0;
}

TEST(TunChunkRing, GrowsWhileTheBudgetGrantsAndGivesAllBackAsItDrains) {
    struct Case {
        std::size_t budget;
        std::size_t holds;
    } cases[] = {
        {0, chunk},                          // the first chunk needs no budget
        {3 * chunk + 100, 4 * chunk},        // a chunk comes whole or not at all
        {64u << 20, ChunkRing::limit},       // never beyond the ring's own limit
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.budget);
        BufferBudget budget(c.budget);
        ChunkRing ring(&budget);
        std::uint8_t in = 0, out = 0;
        EXPECT_EQ(fill(ring, in), c.holds);
        EXPECT_EQ(ring.held(), c.holds);
        EXPECT_EQ(budget.used(), c.holds - chunk);
        EXPECT_TRUE(drain(ring, out));
        EXPECT_EQ(ring.held(), 0u);
        EXPECT_EQ(budget.used(), 0u);
        // Freed memory is granted again.
        EXPECT_EQ(fill(ring, in), c.holds);
        EXPECT_TRUE(drain(ring, out));
    }
}

TEST(TunChunkRing, ReadingHalfAChunkLetsTheWriterOnOnlyWithinTheBudget) {
    BufferBudget budget(chunk);
    ChunkRing ring(&budget);
    std::uint8_t in = 0, out = 0;
    ASSERT_EQ(fill(ring, in), 2 * chunk);
    // Half the first chunk read: its room is behind the reader, the budget is spent.
    auto part = ring.filledSpan();
    ring.consume(part.size() / 2);
    out = static_cast<std::uint8_t>(out + part.size() / 2);
    EXPECT_TRUE(ring.freeSpan().empty());
    // The first chunk read to its end goes back to the budget, and the writer gets it.
    ring.consume(ring.filledSpan().size());
    out = static_cast<std::uint8_t>(out + chunk / 2);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(fill(ring, in), chunk);
    EXPECT_TRUE(drain(ring, out));
}

TEST(TunChunkRing, AChunkBeingWrittenStaysWhenTheReaderEmptiesTheRing) {
    ChunkRing ring(nullptr);
    auto first = ring.freeSpan();
    std::memset(first.data(), 1, 100);
    ring.commit(100);
    // The writer holds the rest of the chunk while the reader takes the 100 bytes.
    auto rest = ring.freeSpan();
    ring.consume(ring.filledSpan().size());
    EXPECT_EQ(ring.held(), chunk);
    std::memset(rest.data(), 2, 50);
    ring.commit(50);
    auto got = ring.filledSpan();
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[49], 2);
    ring.consume(50);
    EXPECT_EQ(ring.held(), 0u);
}

}  // namespace
}  // namespace orsan::proxy::tun
