#pragma once
// A random source that gives the same bytes every run, so an input replays exactly.
#include <cstddef>
#include <cstdint>

#include "proxy/tls/crypto.h"

class CountingRandom : public orsan::tls::RandomSource {
public:
    void fill(std::uint8_t* out, std::size_t n) override {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(next_++ * 31 + 7);
    }

private:
    unsigned next_ = 0;
};
