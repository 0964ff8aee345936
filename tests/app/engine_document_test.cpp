#include <gtest/gtest.h>

#include <functional>

#include "config/engine_config.h"
#include "proxy/config.h"
#include "proxy/engine.h"

namespace orsan {
namespace {

// Fills in an entry that the loader accepts as it stands, so a test that alters one field knows
// what caused a refusal.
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

// Loads the document and starts an engine instance from it, as the engine role does, but
// without its TUN inbound (no adapter in a unit test), its observatory (no probes leave the
// machine) and its log file.
Failure startDocument(const std::string& doc) {
    auto config = proxy::loadConfig(doc);
    if (!config.ok()) return config.error();
    std::erase_if(config->Inbounds, [](const proxy::InboundConfig& in) { return in.Protocol == "tun"; });
    for (proxy::InboundConfig& in : config->Inbounds) in.Port = 0;
    config->Observatory.reset();
    config->Log.Error = "";
    auto instance = proxy::createInstance(*config);
    if (!instance.ok()) return instance.error();
    Failure started = (*instance)->start();
    (*instance)->close();
    return started;
}

// Every shape the renderer produces is a document our engine loads and can build.
TEST(EngineDocument, EveryRenderedShapeLoads) {
    // The ids within a shape differ because a repeated tag is refused. The kinds include an empty
    // one and a capitalised one.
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
        // The log path carries backslashes, which must not break the document when it is loaded.
        std::string doc = engineConfig("9f4e6a8e-5d0b-4f3e-8d6c-2a7b1c0e9d11", 10809, list, "C:\\Users\\x\\log.txt");
        auto config = proxy::loadConfig(doc);
        // Has to be an ASSERT, since the checks below look inside config.
        ASSERT_TRUE(config.ok()) << config.error().text() << "\n" << doc;
        // Two outbounds come on top of one for each server, whatever the shape: three servers give
        // five.
        EXPECT_EQ(config->Outbounds.size(), servers.size() + 2);
        // The observatory is present exactly when there is one balancer.
        EXPECT_EQ(config->Observatory.has_value(), config->Routing.Balancers.size() == 1);
    }
}

// Entries of a signed list that our engine refuses are left out before rendering, and only
// those: each case is checked against the engine's own loader both ways.
TEST(EngineDocument, RefusedEntriesAreLeftOut) {
    const std::string uuid = "9f4e6a8e-5d0b-4f3e-8d6c-2a7b1c0e9d11";
    auto with = [](std::function<void(server&)> change) {
        server s = make("x", "bridge", "192.0.2.7");
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        std::string userID;
        server entry;
        const char* reason;  // empty: kept
    } cases[] = {
        {"duplicate tag", uuid, make("b", "bridge"), "тег «br-b» уже занят"},
        {"port 70000", uuid, with([](server& s) { s.Port = 70000; }), "неверный порт 70000"},
        {"unknown flow", uuid, with([](server& s) { s.Flow = "xtls-rprx-direct"; }), "неизвестный flow «xtls-rprx-direct»"},
        {"key too short", uuid, with([](server& s) { s.PBK = "c2hvcnQ"; }), "неверный открытый ключ"},
        {"key with padding", uuid, with([](server& s) { s.PBK += "="; }), "неверный открытый ключ"},
        // Low-order points (RFC 7748): 0, 1 and one of order 8.
        {"key zero", uuid, with([](server& s) { s.PBK = std::string(43, 'A'); }), "неверный открытый ключ"},
        {"key one", uuid, with([](server& s) { s.PBK = "AQ" + std::string(41, 'A'); }), "неверный открытый ключ"},
        {"key of order 8", uuid, with([](server& s) { s.PBK = "4Ot6fDtBuK4WVuP68Z_EatoJjeucMrH9hmIFFl9JuAA"; }),
         "неверный открытый ключ"},
        {"short id odd", uuid, with([](server& s) { s.SID = "abc"; }), "неверный shortId"},
        {"short id not hex", uuid, with([](server& s) { s.SID = "zz"; }), "неверный shortId"},
        {"short id too long", uuid, with([](server& s) { s.SID = "001122334455667788"; }), "неверный shortId"},
        {"user id 31 characters", std::string(31, 'u'), with([](server&) {}), "неверный идентификатор пользователя"},
        {"user id bad UUID", "9f4e6a8e-5d0b-4f3e-8d6c-2a7b1c0e9dzz", with([](server&) {}),
         "неверный идентификатор пользователя"},
        {"no flow", uuid, with([](server& s) { s.Flow = ""; }), ""},
        {"udp443 flow", uuid, with([](server& s) { s.Flow = "xtls-rprx-vision-udp443"; }), ""},
        {"no short id", uuid, with([](server& s) { s.SID = ""; }), ""},
        {"upper-case short id", uuid, with([](server& s) { s.SID = "ABCDEF0123456789"; }), ""},
        {"same id, other kind", uuid, make("b", "direct"), ""},
        {"port 65535", uuid, with([](server& s) { s.Port = 65535; }), ""},
        {"user id as a name", std::string(30, 'u'), with([](server&) {}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverList list;
        list.Servers = {make("b", "bridge"), c.entry};
        bool refused = *c.reason != '\0';
        Failure whole = startDocument(engineConfig(c.userID, 10809, list, "log.txt"));
        EXPECT_EQ(whole.has_value(), refused) << (whole ? whole->text() : "");
        std::vector<leftOutServer> out = leaveOutRefused(c.userID, list);
        if (!refused) {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(list.Servers.size(), 2u);
            continue;
        }
        // A bad user id spoils every entry; otherwise only the bad one goes.
        std::size_t gone = c.userID == uuid ? 1 : 2;
        ASSERT_EQ(out.size(), gone);
        EXPECT_EQ(out.back().ID, c.entry.ID);
        EXPECT_EQ(out.back().reason, c.reason);
        EXPECT_EQ(list.Servers.size(), 2 - gone);
        if (!list.Servers.empty()) {
            Failure rest = startDocument(engineConfig(c.userID, 10809, list, "log.txt"));
            EXPECT_FALSE(rest) << rest->text();
        }
    }
}

}  // namespace
}  // namespace orsan
