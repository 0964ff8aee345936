#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testbackend.h"

// Native tests against HTTPS sites of their own on loopback.
namespace orsan::test {

// An HTTPS server on 127.0.0.1 whose certificate issuer made for names.
inline std::unique_ptr<testing::TestBackend> httpsSite(const testing::TestCA& issuer,
                                                       const std::vector<std::string>& names = {
                                                           "127.0.0.1", "localhost"}) {
    auto [cert, key] = issuer.issue(names);
    return std::make_unique<testing::TestBackend>(cert, key);
}

enum class Namespace {
    mount,            // the trust store and the resolver's files become the test's own
    mountAndNetwork,  // and the network has only loopback
};

// A fixture whose test binary runs in a test namespace (entered before main, so before
// any thread) and whose system trust store holds only ca. Sites: httpsSite(ca).
template <Namespace kind>
class TrustedSites : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(entered) << (kind == Namespace::mount
                                     ? "needs root for a mount namespace"
                                     : "needs root for mount and network namespaces");
        ASSERT_TRUE(testing::trustOnly({ca.certPem()}));
    }

    testing::TestCA ca{"Orsan Test CA"};

private:
    static inline const bool entered =
        testing::enterTestNamespace(kind == Namespace::mountAndNetwork);
};

}  // namespace orsan::test
