#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxy/config.h"
#include "proxy/dialer.h"

// The proxy engine's API for the program that hosts it:
//   registerDialerController(hook)   once, before any instance  (proxy/dialer.h)
//   loadConfig(json)                 -> Config or error text      (proxy/config.h)
//   createInstance(config)           -> Instance or error text
//   instance->start()                -> error, or running on the engine's own threads
//   instance->close()
namespace orsan::proxy {

struct InstanceOptions {
    unsigned Threads = 0;  // event loop threads; 0: up to 4 by the processor count
    DialLimits Limits;     // tests shorten them
    // What all connections together buffer beyond each one's fixed minimum (relay buffers,
    // TUN rings and windows grow out of it).
    std::size_t BufferLimit = 8u << 20;
};

class Instance {
public:
    virtual ~Instance() = default;
    // Binds the inbounds and starts the event loop threads. On failure call close().
    virtual Failure start() = 0;
    // Ends every connection and joins the threads. Safe to call more than once.
    virtual void close() = 0;
    // The bound port of a listening inbound, by tag (tests bind port 0).
    virtual std::optional<std::uint16_t> inboundPort(const std::string& tag) const = 0;
};

Result<std::unique_ptr<Instance>> createInstance(const Config& config, InstanceOptions options = {});

}  // namespace orsan::proxy
