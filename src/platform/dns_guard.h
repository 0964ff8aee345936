#pragma once
#include <cstdint>

#include "base/error.h"

// The DNS guard: while it is on, DNS (UDP and TCP port 53) leaves only through the tunnel
// adapter and loopback; on every other interface it is blocked. Windows keeps the physical
// adapter's DNS servers beside the tunnel's and asks them all at once, so without the guard
// look-ups leave outside the tunnel.
// Windows: filters of a dynamic filtering session of this process, gone when it ends. They
// name no program: look-ups, this program's too, go out from the DNS Client service.
// Linux: an nftables table in the current network namespace that also lets through the
// sockets of this program's effective group (both roles), whose resolver asks directly.
namespace orsan::platform {

// Turns the guard on for the tunnel adapter with this interface index, replacing a guard
// that this process holds. The error carries the system's reason.
Failure installDnsGuard(std::uint32_t tunnelIfIndex);

// Turns this process's guard off; nothing to do when it holds none.
void removeDnsGuard();

// Removes a guard that an earlier run left behind when it was killed (Linux); on Windows
// there is none, the session ended with its process.
void removeLeftoverDnsGuard();

}  // namespace orsan::platform
