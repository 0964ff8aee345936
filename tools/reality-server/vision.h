#pragma once
#include <memory>
#include <string>

#include "options.h"
#include "relay.h"
#include "tls.h"

namespace rs {

// The client's side of a relay under the Vision flow: reads unpad the client's frames,
// writes frame the target's bytes (the response header in front of the first frame), and
// each direction leaves OpenSSL for the raw socket after its direct frame, as a stock
// server does when the inner traffic is TLS 1.3.
class VisionSide : public Side {
public:
    VisionSide(TlsConnection& tls, const Uuid& id);
    ~VisionSide() override;

    // Unpads bytes that came with the request header; appends the payload to out.
    bool takeFirst(const std::string& rest, std::string& out);

    int fd() const override;
    Io readInto(std::string& out) override;
    Io writeFrom(std::string& buffer) override;
    bool holds() const override;
    void finish() override;

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace rs
