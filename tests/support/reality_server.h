#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orsan::test {

// The test server of tools/reality-server (native builds only): a VLESS server behind
// REALITY with OpenSSL as its TLS side. See `reality-server --help` for its flags.
//
//   auto keys = realityKeyPair();
//   auto server = RealityServer::start({"--private-key", keys.PrivateKey, "--short-id", "ab",
//                                       "--user", uuid, "--dest", "127.0.0.1:" + sitePort,
//                                       "--server-name", "www.example.com"}, &error);
//   // client: publicKey keys.PublicKey, shortId "ab", port server->port()
class RealityServer {
public:
    // Starts the server with flags (--listen 127.0.0.1:0 is added unless flags set
    // --listen) and waits for the port it prints. Null with error set when it fails to
    // start, for example on a bad flag.
    static std::unique_ptr<RealityServer> start(const std::vector<std::string>& flags,
                                                std::string* error = nullptr);
    ~RealityServer();
    RealityServer(const RealityServer&) = delete;
    RealityServer& operator=(const RealityServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Ends the process (also done by the destructor).
    void stop();

private:
    RealityServer() = default;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

struct RealityKeyPair {
    std::string PrivateKey;  // for --private-key
    std::string PublicKey;   // the client's "publicKey"
};

// A fresh X25519 key pair in base64url, from the server's --genkey.
RealityKeyPair realityKeyPair();

// Where the built server binary is.
std::string realityServerPath();

}  // namespace orsan::test
