#pragma once
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "base/error.h"
#include "proxy/asio.h"

namespace orsan::proxy {

struct IoResult {
    std::error_code Error;  // asio::error::eof when the peer ended its direction
    std::size_t Bytes = 0;
};

// A reliable byte stream, one end of a relayed connection: what an inbound hands to the
// dispatcher and what an outbound returns from a dial. All calls come from the
// connection's executor; at most one read and one write are in flight at a time.
class Stream {
public:
    virtual ~Stream() = default;
    // Reads at least one byte, or fails (eof at the end of the peer's data).
    virtual Task<IoResult> readSome(asio::mutable_buffer buffer) = 0;
    // Writes all of data, or fails.
    virtual Task<std::error_code> write(asio::const_buffer data) = 0;
    // Ends our direction (half-close); reading goes on.
    virtual Task<void> shutdownWrite() = 0;
    // Aborts both directions at once: pending and later calls fail. May be called again.
    virtual void close() = 0;
    // Why the stream failed or ended early when the far end or the network made it so, in
    // the engine's words (a failure of our own making, such as close(), gives none).
    virtual Failure failure() const { return std::nullopt; }
    // The socket that readSome() would read from with nothing added or held back, and the
    // one write() would write to unchanged, while that holds; the relay then moves bytes
    // between sockets itself.
    virtual asio::ip::tcp::socket* plainSource() { return nullptr; }
    virtual asio::ip::tcp::socket* plainSink() { return nullptr; }
    // A count that grows whenever written bytes leave this end's buffers for the peer (the
    // system's send queue, the stack's ring), also while a write still waits; 0 where
    // unknown. Only its changes mean anything.
    virtual std::uint64_t delivered() { return 0; }
};

}  // namespace orsan::proxy
