#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

// The TUN device: a named layer-3 interface whose IP packets the process reads and writes.
// Windows uses the Wintun library, POSIX /dev/net/tun.
namespace orsan::platform {

struct TunOptions {
    std::string name;
    int mtu = 1500;
};

class TunDevice {
public:
    virtual ~TunDevice() = default;  // the interface goes away with the device

    // Waits for packets, then hands every waiting one to onPacket (the bytes are valid only
    // during the call). False once stop() was called or the device failed. A device may
    // hand over TCP segments larger than the MTU, up to 64 KiB, and TCP or UDP packets
    // whose checksum is not filled in.
    virtual bool receive(const std::function<void(std::span<const std::uint8_t>)>& onPacket) = 0;
    // Queues one packet for the system; false when it was dropped. Safe from any thread.
    virtual bool send(std::span<const std::uint8_t> packet) = 0;
    // send() also takes TCP packets larger than the MTU, up to 64 KiB, which the system
    // cuts up itself, and TCP packets of any size whose checksum is not filled in.
    virtual bool takesLargeTcp() const { return false; }
    // Wakes receive() for good. Safe from any thread.
    virtual void stop() = 0;

    virtual const std::string& name() const = 0;
};

// Creates the interface with the name and MTU, up. A stale interface of the same name
// does not make it fail.
Result<std::unique_ptr<TunDevice>> openTun(const TunOptions& options);

// Windows: the Wintun library the host process has loaded (its module handle); the TUN
// device takes its functions from it. Ignored elsewhere.
void useWintunLibrary(void* module);

}  // namespace orsan::platform
