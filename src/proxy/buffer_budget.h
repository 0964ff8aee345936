#pragma once
#include <atomic>
#include <cstddef>

namespace orsan::proxy {

// Memory that connections buffer beyond what each one always keeps, shared by all of
// them: a buffer grows only while the budget grants it and gives back what it took when
// it shrinks or goes. Flows that stall keep what they hold; the rest of the budget stays
// for the flows that move. Safe from any thread.
class BufferBudget {
public:
    explicit BufferBudget(std::size_t limit) : limit_(limit) {}
    BufferBudget(const BufferBudget&) = delete;
    BufferBudget& operator=(const BufferBudget&) = delete;

    // All of n, or nothing when it does not fit.
    bool take(std::size_t n) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (n > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// What one buffer took from a budget, given back when it goes. Without a budget every
// request is granted.
class BudgetShare {
public:
    explicit BudgetShare(BufferBudget* budget = nullptr) : budget_(budget) {}
    ~BudgetShare() { shrink(held_); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    bool grow(std::size_t n) {
        if (budget_ && !budget_->take(n)) return false;
        held_ += n;
        return true;
    }
    void shrink(std::size_t n) {
        if (n > held_) n = held_;
        held_ -= n;
        if (budget_) budget_->give(n);
    }
    std::size_t held() const { return held_; }

private:
    BufferBudget* budget_;
    std::size_t held_ = 0;
};

}  // namespace orsan::proxy
