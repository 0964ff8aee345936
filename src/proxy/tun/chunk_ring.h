#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "proxy/buffer_budget.h"

namespace orsan::proxy::tun {

// Bytes from one producer to one consumer in chunks that come with the bytes and go as
// they are read: an idle flow keeps none, a busy one up to `limit`, every chunk after the
// first out of the budget. The caller changes the positions under one lock; each side
// copies outside it, into or out of its own part, so that neither waits for the other's
// copy.
class ChunkRing {
public:
    static constexpr std::size_t chunk = 16 * 1024;
    static constexpr std::size_t limit = 256 * 1024;

    explicit ChunkRing(BufferBudget* budget) : share_(budget) {}

    std::size_t size() const { return size_; }
    // Producer: free space after the bytes, up to the end of a chunk; empty when the ring
    // is at its limit or the budget grants no other chunk. Committed before the next call.
    std::span<std::uint8_t> freeSpan() {
        if (size_ == 0 && chunks_.size() == 1) head_ = tail_ = 0;
        if (chunks_.empty() || tail_ == chunk) {
            if (chunks_.size() * chunk >= limit || (!chunks_.empty() && !share_.grow(chunk))) return {};
            chunks_.emplace_back(new std::uint8_t[chunk]);
            tail_ = 0;
        }
        writing_ = true;
        return {chunks_.back().get() + tail_, chunk - tail_};
    }
    void commit(std::size_t n) {
        tail_ += n;
        size_ += n;
        writing_ = false;
        drop();
    }
    // Consumer: the oldest bytes, up to the end of their chunk.
    std::span<const std::uint8_t> filledSpan() const {
        if (size_ == 0) return {};
        std::size_t end = chunks_.size() == 1 ? tail_ : chunk;
        return {chunks_.front().get() + head_, end - head_};
    }
    // Consumer: all the bytes in order, a part per chunk, as many parts as fit in out.
    std::size_t filledSpans(std::span<std::span<const std::uint8_t>> out) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < chunks_.size() && n < out.size() && size_ > 0; ++i) {
            std::size_t from = i == 0 ? head_ : 0;
            std::size_t end = i + 1 == chunks_.size() ? tail_ : chunk;
            if (end > from) out[n++] = {chunks_[i].get() + from, end - from};
        }
        return n;
    }
    void consume(std::size_t n) {
        size_ -= n;
        head_ += n;
        drop();
    }
    // The memory held, and what of it came out of the budget.
    std::size_t held() const { return chunks_.size() * chunk; }
    std::size_t granted() const { return share_.held(); }

private:
    // Read chunks go, and the last one too once it is empty and not being written.
    void drop() {
        while (chunks_.size() > 1 && head_ >= chunk) {
            chunks_.pop_front();
            head_ -= chunk;
            share_.shrink(chunk);
        }
        if (chunks_.size() == 1 && size_ == 0 && !writing_) {
            chunks_.clear();
            head_ = tail_ = 0;
        }
    }

    std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::size_t head_ = 0;  // read position in the first chunk
    std::size_t tail_ = 0;  // write position in the last chunk
    std::size_t size_ = 0;
    bool writing_ = false;
    BudgetShare share_;
};

}  // namespace orsan::proxy::tun
