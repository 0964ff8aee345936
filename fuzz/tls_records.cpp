// The record layer and handshake reassembly of the TLS client on arbitrary server bytes,
// cut into chunks whose sizes come from the input too.
#include <cstdint>
#include <cstring>

#include "counting_random.h"
#include "proxy/reality/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orsan;
    CountingRandom rnd;
    reality::Settings settings;
    settings.serverName = "www.example.com";
    settings.publicKey[0] = 9;
    reality::Client client(settings, rnd, [] { return 0x6a000000u; });
    client.tls().start();
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t chunk = 1 + data[pos++] % 64;
        chunk = std::min(chunk, size - pos);
        if (client.tls().receive(tls::ByteView(data + pos, chunk))) break;
        pos += chunk;
    }
    return 0;
}
