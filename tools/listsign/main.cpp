// orsan-listsign: keygen KEYFILE | sign KEYFILE LIST.json OUT.json | verify PUBLICKEY FILE
// The key file holds the base64 of the 32-byte private key; keep it off the repository.
#include <cstdio>
#include <string>

#include "base/base64.h"
#include "base/text.h"
#include "listsign.h"
#include "platform/files.h"
#include "servers/list.h"

using namespace orsan;

namespace {

// Exit status 2 marks a wrong command line; a command that was understood but failed returns 1.
int usage() {
    std::fputs("usage: orsan-listsign keygen KEYFILE\n"
               "       orsan-listsign sign KEYFILE LIST.json OUT.json\n"
               "       orsan-listsign verify PUBLICKEY SIGNED.json\n",
               stderr);
    return 2;
}

// Trimming removes the newline that keygen puts after the base64. An unreadable file, bad base64
// and a key of the wrong length all give the same empty result.
std::optional<std::string> readSeed(const std::string& path) {
    auto text = platform::readWholeFile(path);
    if (!text) return std::nullopt;
    auto seed = base64Decode(std::string(trimSpace(*text)));
    if (!seed || seed->size() != 32) return std::nullopt;
    return seed;
}

}  // namespace

// Each command needs its exact argument count, so "sign" with a missing output path falls through
// to the usage text.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "keygen" && argc == 3) {
        auto key = listsign::generateKey();
        // An empty public key is how generateKey reports failure. The public key is printed only
        // after the private one has been stored, so a printed key has its key file; mode 0600
        // limits that file to its owner.
        if (key.publicKey.empty() || !platform::writeWholeFile(argv[2], base64Encode(key.seed) + "\n", 0600)) {
            std::fputs("keygen failed\n", stderr);
            return 1;
        }
        std::printf("%s\n", base64Encode(key.publicKey).c_str());
        return 0;
    }
    if (cmd == "sign" && argc == 5) {
        auto seed = readSeed(argv[2]);
        auto list = platform::readWholeFile(argv[3]);
        if (!seed || !list) {
            std::fputs("cannot read the key or the list\n", stderr);
            return 1;
        }
        // The list is signed as compact JSON, checked to be a list this system reads.
        auto parsed = parseServerList(*list);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().text().c_str());
            return 1;
        }
        // The parsed list is encoded again, so the signed bytes come from encodeServerList and the
        // spacing of the input file does not matter.
        auto envelope = listsign::signList(*seed, encodeServerList(*parsed));
        if (!envelope || !platform::writeWholeFile(argv[4], *envelope, 0644)) {
            std::fputs("signing failed\n", stderr);
            return 1;
        }
        return 0;
    }
    if (cmd == "verify" && argc == 4) {
        auto bytes = platform::readWholeFile(argv[3]);
        if (!bytes) {
            std::fputs("cannot read the file\n", stderr);
            return 1;
        }
        auto list = verifyListWith(*bytes, argv[2]);
        if (!list) {
            std::fprintf(stderr, "%s\n", list.error().text().c_str());
            return 1;
        }
        // Prints the list taken from the verified envelope, not the envelope itself.
        std::printf("%s\n", encodeServerList(*list).c_str());
        return 0;
    }
    return usage();
}
