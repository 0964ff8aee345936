#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/stdio.h"
#include "proxy/dialer.h"

namespace orsan {

// The interface new outgoing engine sockets are bound to; 0: none.
extern std::atomic<std::uint32_t> realIf;

// The engine process: reads the start line, loads the driver library, installs the
// binding hook, starts the proxy engine, answers, then follows interface updates until its
// input ends. Never returns.
[[noreturn]] void engineMain();

// The dialer-control hook of the engine process.
Failure bindToRealInterface(std::string_view network, std::string_view address,
                            const proxy::RawConn& conn);

// Reads "if N" lines until the input ends, then ends the process with status 0.
[[noreturn]] void updateReader(platform::StdinLineReader& reader);

// Makes the adapter driver library resident in this process (every error is a driver
// error). A second call does nothing.
Failure loadWintun();

}  // namespace orsan
