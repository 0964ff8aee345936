#include <gtest/gtest.h>

#include "config/engine_config.h"
#include "proxy/config.h"
#include "proxy/engine.h"

namespace orsan {
namespace {

server make(std::string id, std::string kind, std::string address = "192.0.2.1") {
    server s;
    s.ID = std::move(id);
    s.Kind = std::move(kind);
    s.Address = std::move(address);
    s.Port = 8443;
    s.SNI = "www.orsan.test";
    s.PBK = "3o5PbUDJTh8BQ1V9dbb5EJq7JJQDmr_uGn24j0R3IhY";
    s.SID = "6ba85179e30d4fc2";
    s.Flow = "xtls-rprx-vision";
    return s;
}

// Every shape the renderer produces is a document our engine loads and can build.
TEST(EngineDocument, EveryRenderedShapeLoads) {
    std::vector<std::vector<server>> shapes = {
        {make("d", "direct")},
        {make("b", "bridge")},
        {make("b", "bridge"), make("d", "direct")},
        {make("x", "direct"), make("y", "")},
        {make("u", "Bridge"), make("p", "bridge"), make("q", "bridge", "server.orsan.test")},
    };
    for (const auto& servers : shapes) {
        serverList list;
        list.Servers = servers;
        std::string doc = engineConfig("9f4e6a8e-5d0b-4f3e-8d6c-2a7b1c0e9d11", 10809, list, "C:\\Users\\x\\log.txt");
        auto config = proxy::loadConfig(doc);
        ASSERT_TRUE(config.ok()) << config.error().text() << "\n" << doc;
        EXPECT_EQ(config->Outbounds.size(), servers.size() + 2);
        EXPECT_EQ(config->Observatory.has_value(), config->Routing.Balancers.size() == 1);
    }
}

}  // namespace
}  // namespace orsan
