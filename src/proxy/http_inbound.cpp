#include "proxy/registry.h"

namespace orsan::proxy {

void registerHttpInbound(Registry&) {}

}  // namespace orsan::proxy
