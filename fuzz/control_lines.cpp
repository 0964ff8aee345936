// What the program reads before it trusts it: the signed server list's envelope, taken
// apart before its signature is checked, and the list inside it; the engine child's start
// line and the other lines of the pipe protocol. The first byte picks the reader.
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "engine/protocol.h"
#include "platform/crypto.h"
#include "servers/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orsan;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        // The order of the list check: envelope, both base64 fields, the signature.
        if (auto envelope = parseSignedList(text)) {
            auto body = base64Decode(envelope->Data);
            auto sig = base64Decode(envelope->Sig);
            static const std::string key(32, '\x01');
            if (body && sig) platform::ed25519Verify(key, *body, *sig);
        }
        // What follows a good signature.
        parseServerList(text);
        break;
    }
    case 1:
        if (auto start = decodeStartLine(text)) {
            // What the tray writes, the engine reads back unchanged.
            auto again = decodeStartLine(encodeStartLine(*start));
            if (!again || again->Config != start->Config || again->If != start->If) __builtin_trap();
        }
        break;
    default:
        interpretAnswer(text);
        scanInterfaceUpdate(text);
        bindingFor(text, 7);
        answerLine(text);
        break;
    }
    return 0;
}
