#include "engine/host.h"

#include <memory>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "engine/driver_library.h"
#include "engine/protocol.h"
#include "engine/texts.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/socket_options.h"
#include "proxy/engine.h"

namespace orsan {

std::atomic<std::uint32_t> realIf{0};

namespace {

void answer(std::string_view text) { platform::writeStdout(answerLine(text)); }

[[noreturn]] void fail(std::string_view text) {
    // The answer goes out before the exit, as it is the parent's only account of the reason.
    answer(text);
    platform::exitNow(1);
}

Failure startProxy(const std::string& document) {
    auto config = proxy::loadConfig(document);
    if (!config) return config.error();
    auto instance = proxy::createInstance(config.value());
    if (!instance) return instance.error();
    if (Failure f = instance.value()->start()) return f;
    // The engine runs until the process ends.
    instance.value().release();
    return std::nullopt;
}

}  // namespace

Failure bindToRealInterface(std::string_view, std::string_view address, const proxy::RawConn& conn) {
    // Read once, so that the decision and the binding use the same index even if an update arrives
    // in between.
    std::uint32_t index = realIf.load();
    auto bound = bindingFor(address, index);
    if (!bound) return std::nullopt;
    // Two failures are kept apart: control may fail to run the callback, or the callback may fail
    // to set the option.
    Failure optionError;
    if (Failure f = conn.control([&](proxy::RawSocket s) { optionError = platform::bindToInterface(s, index); }))
        return f;
    if (optionError) logf(texts::bindingFailed, index, *optionError);
    return optionError;
}

void updateReader(platform::StdinLineReader& reader) {
    while (auto line = reader.readLine()) {
        if (auto index = scanInterfaceUpdate(*line)) {
            realIf.store(*index);
            proxy::networkChanged();
        }
    }
    platform::exitNow(0);
}

Failure loadWintun() {
    static bool wintunLoaded = false;
    if (wintunLoaded) return std::nullopt;
    if (Failure f = installDriverLibrary()) return f;
    // Set only after success, so a failed load can be tried again.
    wintunLoaded = true;
    return std::nullopt;
}

void engineMain() {
    // Splicing into a reset peer raises SIGPIPE, and splice has no flag against it.
    platform::ignoreBrokenPipe();
    // Shared with the update reader: bytes behind the start line stay in its buffer.
    auto* reader = new platform::StdinLineReader(65536);
    auto line = reader->readLine();
    if (!line) fail(texts::noSettings);
    auto start = decodeStartLine(*line);
    if (!start) fail(texts::noSettings);

    std::thread([reader] { updateReader(*reader); }).detach();
    realIf.store(start->If);

    if (Failure f = loadWintun()) fail("DRIVER " + f->text());
    if (Failure f = proxy::registerDialerController(bindToRealInterface)) fail("ERR " + f->text());
    if (Failure f = startProxy(start->Config)) fail("ERR " + f->text());
    answer("OK");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace orsan
