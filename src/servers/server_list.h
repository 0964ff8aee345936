#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orsan {

// One server entry of the signed list. JSON keys: "id", "name", "kind", "address", "port",
// "sni", "pbk", "sid", "flow"; "kind" "bridge" marks a bridge, anything else a direct server.
struct server {
    std::string ID;
    std::string Name;
    std::string Kind;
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

// An entry taken out of a list before connecting, with the reason.
struct leftOutServer {
    std::string ID;
    std::string reason;

    bool operator==(const leftOutServer&) const = default;
};

// The signed envelope: base64 of the list's JSON and base64 of its Ed25519 signature.
struct signedList {
    std::string Data;
    std::string Sig;

    bool operator==(const signedList&) const = default;
};

}  // namespace orsan
