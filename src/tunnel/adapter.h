#pragma once

namespace orsan {

// Removes an adapter configuration that an earlier run left behind.
void cleanupTun();

}  // namespace orsan
