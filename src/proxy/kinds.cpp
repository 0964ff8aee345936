/*
 * Passes one registry through the register function of each built-in kind, so that factories can
 * be looked up there by name; a new kind needs both its declaration and its call in this list.
 */
#include "proxy/registry.h"

namespace orsan::proxy {

// One line per kind: each kind's file defines its register function.
void registerHttpInbound(Registry& registry);
void registerTunInbound(Registry& registry);
void registerFreedom(Registry& registry);
void registerBlackhole(Registry& registry);
void registerVless(Registry& registry);
void registerSimpleStrategies(Registry& registry);
void registerLeastPing(Registry& registry);

void registerBuiltinKinds(Registry& registry) {
    registerHttpInbound(registry);
    registerTunInbound(registry);
    registerFreedom(registry);
    registerBlackhole(registry);
    registerVless(registry);
    registerSimpleStrategies(registry);
    registerLeastPing(registry);
}

}  // namespace orsan::proxy
