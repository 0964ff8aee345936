#pragma once
#include "base/error.h"

namespace orsan {

// Turns the DNS guard on for the tunnel adapter: DNS leaves only through it, loopback, or
// from this program (platform/dns_guard.h). The error carries the reason.
Failure guardDns();

// Turns this process's guard off.
void unguardDns();

// Start-up: removes a guard that a killed tray left.
void removeLeftoverDnsGuard();

}  // namespace orsan
