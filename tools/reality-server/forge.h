#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace rs {

// Records of our own among OpenSSL's, for the misbehaving modes: the traffic secrets come
// from OpenSSL's key log, the sealing is done here. Once a record of ours has gone out
// under the application key, OpenSSL's own records under that key are opened and sealed
// again with the sequence numbers that follow ours.
class RecordForge {
public:
    // A key log line of OpenSSL's ("SERVER_TRAFFIC_SECRET_0 <random> <hex>" and the like).
    void noteKeyLog(const char* line);
    // The suite of the connection (0x1301..0x1303), known once the ServerHello is made.
    void setSuite(std::uint16_t suite) { suite_ = suite; }
    bool ready() const { return suite_ != 0 && !serverHandshake_.empty() && !serverApplication_.empty(); }

    // One record under the server handshake key (the next handshake sequence number).
    std::string sealHandshake(std::uint8_t type, const std::string& content);
    // One record under the server application key, with padding zeros after the type.
    std::string sealApplication(std::uint8_t type, const std::string& content, std::size_t padding = 0);
    // Takes one of OpenSSL's application records and gives it our next sequence number;
    // unchanged while no record of ours has gone out. False when it does not open.
    bool reseal(std::string& record);

private:
    std::string seal(const std::string& secret, std::uint64_t seq, std::uint8_t type, const std::string& content,
                     std::size_t padding);

    std::uint16_t suite_ = 0;
    std::string serverHandshake_;
    std::string serverApplication_;
    std::uint64_t handshakeSeq_ = 0;
    std::uint64_t ourSeq_ = 0;      // the next number on the wire
    std::uint64_t theirSeq_ = 0;    // the next number OpenSSL used
};

}  // namespace rs
