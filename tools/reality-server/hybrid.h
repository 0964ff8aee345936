#pragma once
#include <string>

#include "options.h"

namespace rs {

// OpenSSL 3.0 has no ML-KEM, so the X25519MLKEM768 group (0x11ec) comes from a provider
// built into the server: a KEM whose encapsulation is the engine's ML-KEM-768 and X25519
// (the one piece of our own code the server uses). Call once, before the first SSL_CTX.
bool installHybridGroup(const Options& options, std::string& error);

}  // namespace rs
