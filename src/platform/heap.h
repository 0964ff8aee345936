#pragma once

namespace orsan::platform {

// Lets the allocator keep some free memory at the top of each heap instead of handing it
// back at once: the TUN stack's buffers come and go in bursts of a few hundred KiB, and
// memory returned to the system is faulted in again, page by page, on the next burst.
// Idempotent; does nothing where the allocator has no such setting.
void keepHeapHeadroom();

}  // namespace orsan::platform
