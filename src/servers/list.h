#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orsan {

// One server of a list. JSON keys: "id", "name", "kind", "address", "port", "sni", "pbk",
// "sid", "flow".
struct server {
    std::string ID;
    std::string Name;
    std::string Kind;  // "bridge", or anything else for a direct server
    std::string Address;
    std::int64_t Port = 0;
    std::string SNI;
    std::string PBK;
    std::string SID;
    std::string Flow;

    bool operator==(const server&) const = default;
};

// JSON keys: "v", "ts", "servers".
struct serverList {
    std::int64_t V = 0;
    std::int64_t TS = 0;
    std::vector<server> Servers;

    bool operator==(const serverList&) const = default;
};

// The signed envelope: "data" is the base64 of a serverList's JSON text, "sig" the base64
// of the Ed25519 signature over those decoded bytes.
struct signedList {
    std::string Data;
    std::string Sig;

    bool operator==(const signedList&) const = default;
};

// JSON reading by the shared rules; errors are the JSON reader's.
Result<serverList> parseServerList(std::string_view text);
Result<signedList> parseSignedList(std::string_view text);

// Compact JSON, members in field order.
std::string encodeServers(const std::vector<server>& servers);
std::string encodeServerList(const serverList& list);
std::string encodeSignedList(const signedList& envelope);

}  // namespace orsan
