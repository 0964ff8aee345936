#pragma once
#include <openssl/ssl.h>

#include "certificate.h"
#include "options.h"

namespace rs {

struct Server {
    Options options;
    SSL_CTX* tls = nullptr;
    std::unique_ptr<Certificate> certificate;
};

// One accepted client, from its first byte to the close; takes ownership of fd.
void serveConnection(int fd, const Server& server);

}  // namespace rs
