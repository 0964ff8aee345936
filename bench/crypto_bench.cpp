// The crypto floor: AES-128-GCM and ChaCha20-Poly1305 seal and open in records of 16 KiB,
// interleaved, median of the runs, CPU seconds per GiB.
//   crypto_bench [MiB [runs]]   (defaults 1024, 5)
#include "bench_util.h"
#include "crypto_floor.h"

using namespace bench;

int main(int argc, char** argv) {
    std::uint64_t bytes = (argc > 1 ? std::stoull(argv[1]) : 1024) << 20;
    int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    try {
        CryptoFloor aes(Cipher::aes128gcm), chacha(Cipher::chacha20poly1305);
        struct Row {
            const char* key;
            CryptoFloor& floor;
            bool seal;
            std::vector<double> runs;
        };
        std::vector<Row> rows = {{"aes128gcm.seal", aes, true, {}},
                                 {"aes128gcm.open", aes, false, {}},
                                 {"chacha20poly1305.seal", chacha, true, {}},
                                 {"chacha20poly1305.open", chacha, false, {}}};
        for (int i = 0; i < runs; ++i)
            for (auto& r : rows) r.runs.push_back(r.floor.secondsPerGiB(r.seal, bytes));
        for (auto& r : rows) result(std::string("crypto.") + r.key + ".cpu_s_per_gib", median(r.runs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crypto_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
