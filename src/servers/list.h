#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "servers/server_list.h"

namespace orsan {

// JSON reading by the shared rules; errors are the JSON reader's.
Result<serverList> parseServerList(std::string_view text);
Result<signedList> parseSignedList(std::string_view text);

// Compact JSON, members in field order.
std::string encodeServers(const std::vector<server>& servers);
std::string encodeServerList(const serverList& list);
std::string encodeSignedList(const signedList& envelope);

// Parses, checks the signature with listPublicKey and keeps the usable entries (address,
// port above 0, public key), at least one. Errors: the JSON reader's, errListSignature,
// errListEmpty.
Result<serverList> verifyList(std::string_view bytes);
// The same with another public key (base64 of 32 bytes).
Result<serverList> verifyListWith(std::string_view bytes, std::string_view publicKeyBase64);

// "servers.json" in the data directory: the last accepted download, byte for byte.
std::string cachePath();

// Puts the bytes into the cache file unless it already holds exactly them; the file is
// replaced whole, so readers see the old list or the new one. False when writing failed.
bool storeCache(std::string_view bytes);

// The freshest valid list of the compiled-in one and the cache (the cache wins a tie). A
// cache file longer than a download may be (1 MiB) counts as damaged.
serverList currentServers();

// Downloads from listURLs in order; true when a list was just cached whose servers differ
// from those of the list that currentServers gave before.
bool refreshServers();
bool refreshServersFrom(const std::vector<std::string>& urls,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Equal server sequences: every field of every entry, in order.
bool sameServers(const serverList& a, const serverList& b);

// The compiled-in signed envelope.
std::string_view defaultList();

// "https://" + each backend host + path, in the hosts' order (listURLs, registerURLs).
std::vector<std::string> backendURLs(std::string_view path);
std::vector<std::string> listURLs();

}  // namespace orsan
