/*
 * Ties the platform's DNS guard to the tunnel adapter. The adapter must already be listed when
 * guardDns looks up its index, as it looks once without waiting.
 */
#include "tunnel/dns_guard.h"

#include "platform/dns_guard.h"
#include "tunnel/adapter.h"
#include "tunnel/texts.h"

namespace orsan {

Failure guardDns() {
    auto index = interfaceIndex(tunAdapterName);
    if (!index) return Error(std::string(texts::adapterNotAppeared));
    return platform::installDnsGuard(*index);
}

void unguardDns() { platform::removeDnsGuard(); }

void removeLeftoverDnsGuard() { platform::removeLeftoverDnsGuard(); }

}  // namespace orsan
