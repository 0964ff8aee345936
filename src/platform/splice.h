#pragma once
#include <cstddef>
#include <memory>

#include "platform/socket_options.h"

// Bytes from one connected socket to another through a kernel pipe, never copied into
// the process (Linux splice(2)). Elsewhere there is none, and callers copy.
namespace orsan::platform {

class SocketSplice {
public:
    virtual ~SocketSplice() = default;

    enum class Status { moved, again, end, failed };
    struct Step {
        Status status;
        std::size_t bytes = 0;
        int error = 0;  // the system's error number when failed
    };

    // Moves what the socket has ready into the pipe (end: the peer finished sending).
    // The socket must be non-blocking.
    virtual Step fill(RawSocket from) = 0;
    // Moves what the pipe holds to the socket, as much as it takes now.
    virtual Step drain(RawSocket to) = 0;
    // Bytes in the pipe.
    virtual std::size_t held() const = 0;
};

// Null where the system cannot splice or has no pipe to spare.
std::unique_ptr<SocketSplice> openSocketSplice();

}  // namespace orsan::platform
