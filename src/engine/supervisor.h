#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "platform/process.h"

namespace orsan {

// One running engine child. Shared by the bring-up, the watchdog and the tear-down.
struct engine {
    std::unique_ptr<platform::Child> cmd;
    platform::PipeWriter* in = nullptr;  // the child's standard input, owned by cmd
    Signal done;                         // fires once the child has exited

    struct Limits {
        std::chrono::milliseconds exitWait{3000};
        std::chrono::milliseconds killWait{5000};
        std::chrono::milliseconds writeWait{3000};
    } limits;

    // Closes the input, waits for the exit, kills after the first wait. Any task, any
    // number of times.
    void stop();
};

// Writes one protocol line to a running engine. A child that has not taken it within
// writeWait is ended: it reads nothing, so it could neither follow the line nor see a stop
// request. False when the line was not written.
bool sendLine(const std::shared_ptr<engine>& e, const std::string& line);

struct EngineOptions {
    std::string program;                        // empty: this program (on Windows its protected copy)
    std::vector<std::string> args{"--engine"};
    std::chrono::milliseconds answerLimit{60000};
    engine::Limits limits;
};

// Starts the engine child, hands it the configuration and the interface index, and waits
// for its answer. Only an engine that answered "OK" is returned; any other one is stopped.
Result<std::shared_ptr<engine>> startEngine(const std::string& config, std::uint32_t interfaceIndex,
                                            const EngineOptions& options = {});

}  // namespace orsan
