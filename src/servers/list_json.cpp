/*
 * Converts server lists and their signed envelopes between JSON text and structs. Readers chain
 * the fields through ObjectReader and look at the error once, at the end; writers build ordered
 * objects and share one compact dump. Signatures are not checked here: verifyListWith parses the
 * envelope, checks it, and passes the decoded data to parseServerList.
 */
#include "base/json.h"
#include "servers/list.h"

namespace orsan {

namespace {

// Called for the entries of "servers". Its keys must match those in serverJson for encoded lists
// to read back.
Failure readServer(const json::Value& v, server& s) {
    return json::ObjectReader(v)
        .text("id", s.ID)
        .text("name", s.Name)
        .text("kind", s.Kind)
        .text("address", s.Address)
        .integer("port", s.Port)
        .text("sni", s.SNI)
        .text("pbk", s.PBK)
        .text("sid", s.SID)
        .text("flow", s.Flow)
        .error();
}

// ordered_json keeps insertion order, where the plain json type sorts keys, so these assignments
// fix the output that sameServers compares.
nlohmann::ordered_json serverJson(const server& s) {
    nlohmann::ordered_json j;
    j["id"] = s.ID;
    j["name"] = s.Name;
    j["kind"] = s.Kind;
    j["address"] = s.Address;
    j["port"] = s.Port;
    j["sni"] = s.SNI;
    j["pbk"] = s.PBK;
    j["sid"] = s.SID;
    j["flow"] = s.Flow;
    return j;
}

std::string compact(const nlohmann::ordered_json& j) {
    // An indent of -1 puts everything on one line, false leaves non-ASCII text as UTF-8, and
    // replace substitutes invalid UTF-8 where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Result<serverList> parseServerList(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return v.error();
    serverList list;
    if (Failure f = json::ObjectReader(*v)
                        .integer("v", list.V)
                        .integer("ts", list.TS)
                        .array("servers", list.Servers, readServer)
                        .error()) {
        return *f;
    }
    return list;
}

// Both fields stay base64 text; decoding is left to verifyListWith.
Result<signedList> parseSignedList(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return v.error();
    signedList envelope;
    if (Failure f = json::ObjectReader(*v).text("data", envelope.Data).text("sig", envelope.Sig).error()) {
        return *f;
    }
    return envelope;
}

std::string encodeServers(const std::vector<server>& servers) {
    // An explicit array makes an empty list come out as [] and not null.
    auto j = nlohmann::ordered_json::array();
    for (const server& s : servers) j.push_back(serverJson(s));
    return compact(j);
}

std::string encodeServerList(const serverList& list) {
    nlohmann::ordered_json j;
    j["v"] = list.V;
    j["ts"] = list.TS;
    j["servers"] = nlohmann::ordered_json::array();
    for (const server& s : list.Servers) j["servers"].push_back(serverJson(s));
    return compact(j);
}

std::string encodeSignedList(const signedList& envelope) {
    nlohmann::ordered_json j;
    j["data"] = envelope.Data;
    j["sig"] = envelope.Sig;
    return compact(j);
}

}  // namespace orsan
