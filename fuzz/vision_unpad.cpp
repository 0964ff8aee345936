// The unpadding reader on arbitrary server bytes: fed whole or cut into the chunks the
// first input byte picks, it must give the same payload and the same outcome.
#include <cstdint>
#include <cstdlib>

#include "proxy/vision/vision.h"

namespace {

using orsan::vision::Bytes;
using orsan::vision::Reader;
using orsan::vision::TrafficState;
using orsan::vision::UserId;

const UserId kUuid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

struct Outcome {
    Bytes payload;
    bool failed = false;
};

Outcome run(const std::uint8_t* data, std::size_t size, std::size_t step) {
    TrafficState state(kUuid);
    Reader reader(state);
    Outcome o;
    bool raw = false;
    for (std::size_t at = 0; at < size;) {
        std::size_t n = step ? std::min(step, size - at) : size - at;
        if (raw) {
            o.payload.insert(o.payload.end(), data + at, data + at + n);
        } else {
            auto s = reader.feed(data + at, n, o.payload);
            if (s == Reader::Status::failed) {
                o.failed = true;
                return o;
            }
            raw = s == Reader::Status::switched;
        }
        at += n;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::size_t step = 1 + data[0] % 64;
    // Our own user id in front, so that the frames behind it are parsed.
    Bytes input(kUuid.begin(), kUuid.end());
    input.insert(input.end(), data + 1, data + size);
    Outcome whole = run(input.data(), input.size(), 0);
    Outcome cut = run(input.data(), input.size(), step);
    if (whole.failed != cut.failed) std::abort();
    if (!whole.failed && whole.payload != cut.payload) std::abort();
    if (whole.payload.size() > input.size()) std::abort();
    return 0;
}
