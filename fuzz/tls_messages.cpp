// The parsers of what a server sends: handshake messages, certificates, VLESS responses
// and UDP frames; and REALITY's parsers of its settings (key, short id, version). The first
// byte picks the parser.
#include <cstdint>

#include "proxy/reality/reality.h"
#include "proxy/tls/messages.h"
#include "proxy/vless/vless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orsan;
    if (size == 0) return 0;
    // A lone selector byte leaves an empty view, so the parsers meet empty input too.
    const tls::ByteView in(data + 1, size - 1);
    // The remainder 5 has no label of its own and goes to default, so a first byte of 14 picks the
    // datagram reader.
    switch (data[0] % 9) {
    case 0: {
        tls::ServerHello sh;
        tls::parseServerHello(in, sh);
        break;
    }
    case 1:
        tls::parseEncryptedExtensions(in);
        break;
    case 2: {
        tls::ByteView leaf;
        if (tls::parseCertificate(in, leaf)) {
            tls::CertificateFields f;
            tls::parseCertificateDer(leaf, f);
        }
        // The same bytes are tried as a CertificateVerify too, whether or not they parsed as a
        // certificate.
        tls::CertificateVerifyMessage cv;
        tls::parseCertificateVerify(in, cv);
        break;
    }
    case 3: {
        const std::uint8_t key[32] = {1};
        reality::verifyTemporaryCertificate(in, tls::ByteView(key, 32));
        break;
    }
    case 4: {
        vless::ResponseReader r;
        std::size_t used = 0;
        r.feed(in.data(), in.size(), used);
        break;
    }
    case 6:
    case 7:
    case 8: {
        const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
        // The three settings parsers take text, so they share one view of the bytes.
        if (data[0] % 9 == 6) {
            auto key = reality::parsePublicKey(text);
            if (key) reality::checkServerKey(*key);
        } else if (data[0] % 9 == 7) {
            reality::parseShortId(text);
        } else {
            reality::parseVersion(text);
        }
        break;
    }
    default: {
        vless::DatagramReader r;
        vless::Bytes d;
        // The input comes in two halves, 5 bytes as 2 and 3, with the reader drained after each,
        // so a frame cut in the middle must be kept until its rest arrives.
        r.feed(in.data(), in.size() / 2);
        while (r.next(d)) {
        }
        r.feed(in.data() + in.size() / 2, in.size() - in.size() / 2);
        while (r.next(d)) {
        }
        break;
    }
    }
    return 0;
}
