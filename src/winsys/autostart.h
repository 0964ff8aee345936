#pragma once

namespace orsan {

// Removes the legacy per-user Run value; true when there was one.
bool legacyAutostart();

// Writes the scheduled task anew (true) or deletes it (false).
void setAutostart(bool on);

}  // namespace orsan
