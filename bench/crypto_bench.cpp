// The crypto floor: AES-128-GCM and ChaCha20-Poly1305 seal and open in records of 16 KiB,
// interleaved, median of the runs, CPU seconds per GiB; then one X25519 multiplication of
// the engine's against libgcrypt's, interleaved, CPU microseconds.
//   crypto_bench [MiB [runs]]   (defaults 1024, 5)
#include "bench_util.h"
#include "crypto_floor.h"
#include "proxy/tls/crypto.h"

using namespace bench;

namespace {

// CPU microseconds of one multiplication, each on the last one's result.
double x25519Microseconds(bool ours, int count) {
    orsan::tls::X25519Key scalar{}, u{9}, out{};
    orsan::tls::systemRandom().fill(scalar.data(), scalar.size());
    double t0 = threadCpuSeconds();
    for (int i = 0; i < count; ++i) {
        if (ours) {
            orsan::tls::x25519(scalar, u, out);
        } else if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar.data(), u.data())) {
            throw std::runtime_error("gcry_ecc_mul_point");
        }
        u = out;
    }
    return (threadCpuSeconds() - t0) * 1e6 / count;
}

}  // namespace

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
        std::vector<double> ours, theirs, ratio;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(x25519Microseconds(true, 2000));
            theirs.push_back(x25519Microseconds(false, 2000));
            ratio.push_back(ours.back() / theirs.back());
        }
        result("crypto.x25519_us", median(ours));
        result("crypto.x25519_gcrypt_us", median(theirs));
        result("crypto.x25519_ratio", median(ratio));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crypto_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
