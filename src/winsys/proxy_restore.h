#pragma once

namespace orsan {

// Writes a saved system-proxy setting back and removes the backup.
void restoreSystemProxy();

}  // namespace orsan
