/*
 * Feeds queued bytes to code that asks for randomness, so a test can fix what it draws. Pushes
 * append to the queue, fill() takes from its front, and left() tells how much is unused.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "proxy/tls/crypto.h"

namespace orsan::testrandom {

// Hands out a fixed byte script; once it runs dry, a counter pattern follows.
class ScriptedRandom : public tls::RandomSource {
public:
    void push(const std::vector<std::uint8_t>& bytes) { script_.insert(script_.end(), bytes.begin(), bytes.end()); }
    void pushByte(std::uint8_t b) { script_.push_back(b); }
    // Most significant byte first: 0x01020304 goes in as 1, 2, 3, 4.
    void push32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) {
            script_.push_back(static_cast<std::uint8_t>(v >> s));
        }
    }
    void fill(std::uint8_t* out, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) {
            if (script_.empty()) {
                // The pattern starts 13, 180, 91 (347 mod 256).
                out[i] = static_cast<std::uint8_t>(counter_++ * 167 + 13);
            } else {
                out[i] = script_.front();
                script_.pop_front();
            }
        }
    }
    std::size_t left() const { return script_.size(); }

private:
    std::deque<std::uint8_t> script_;
    unsigned counter_ = 0;
};

}  // namespace orsan::testrandom
