/*
 * Chooses the server list to use and keeps its cached copy up to date. The compiled-in list, the
 * cache file and downloads all pass through verifyList before their contents count. Among valid
 * lists TS decides: currentServers takes the newest, and a refresh refuses anything older than
 * that. Nothing is kept in memory between calls, so the cache file is the only state they share.
 */
#include "servers/list.h"

#include <algorithm>

#include "base/base64.h"
#include "base/text.h"
#include "orsan/settings.h"
#include "platform/crypto.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/http.h"
#include "servers/texts.h"

namespace orsan::embedded {
// The size is a separate symbol because sizeof cannot measure an array declared without a bound.
extern const unsigned char defaultList[];
extern const std::size_t defaultList_size;
}  // namespace orsan::embedded

namespace orsan {

namespace {

// Limits both the download and the cache read, so a list accepted from the network can be read
// back later.
constexpr std::size_t maxListBytes = 1048576;
constexpr int cacheBits = 384;

bool usable(const server& s) { return !s.Address.empty() && s.Port > 0 && !s.PBK.empty(); }

}  // namespace

std::string_view defaultList() {
    return {reinterpret_cast<const char*>(embedded::defaultList), embedded::defaultList_size};
}

// Host items are trimmed and empty ones skipped, so "a, ,b" gives two URLs.
std::vector<std::string> backendURLs(std::string_view path) {
    std::vector<std::string> urls;
    std::string_view hosts = settings::backendHosts;
    while (!hosts.empty()) {
        auto comma = hosts.find(',');
        auto host = trimSpace(hosts.substr(0, comma));
        if (!host.empty()) urls.push_back("https://" + std::string(host) + std::string(path));
        if (comma == std::string_view::npos) break;
        hosts.remove_prefix(comma + 1);
    }
    return urls;
}

std::vector<std::string> listURLs() { return backendURLs("/api/servers"); }

// The signature covers the decoded data bytes, and the list inside is parsed only after it
// matches. Undecodable base64 in the data, signature or key gives the same error as a mismatch.
Result<serverList> verifyListWith(std::string_view bytes, std::string_view publicKeyBase64) {
    auto envelope = parseSignedList(bytes);
    if (!envelope) return envelope.error();
    auto data = base64Decode(envelope->Data);
    auto sig = base64Decode(envelope->Sig);
    auto key = base64Decode(publicKeyBase64);
    if (!data || !sig || !key || !platform::ed25519Verify(*key, *data, *sig)) {
        return Error(errListSignature);
    }
    auto list = parseServerList(*data);
    if (!list) return list.error();
    // Incomplete entries are dropped one by one, so a single bad entry does not cost the rest of
    // the list.
    std::erase_if(list->Servers, [](const server& s) { return !usable(s); });
    if (list->Servers.empty()) return Error(errListEmpty);
    return list;
}

Result<serverList> verifyList(std::string_view bytes) { return verifyListWith(bytes, settings::listPublicKey); }

std::string cachePath() { return dataFile("servers.json"); }

namespace {

// A cache longer than any download could be is damaged.
platform::fileContent readCache() { return platform::readFileAtMost(cachePath(), maxListBytes); }

}  // namespace

// A cache with TS 150 loses to a built-in list with 200. If neither verifies, the result has no
// servers, which callers must expect.
serverList currentServers() {
    auto builtIn = verifyList(defaultList());
    serverList candidate = builtIn ? *builtIn : serverList{};
    platform::fileContent file = readCache();
    if (file.state == platform::fileState::ok) {
        auto cached = verifyList(file.data);
        if (cached && cached->TS >= candidate.TS) candidate = std::move(*cached);
    }
    return candidate;
}

// Does not verify the bytes itself; refreshServersFrom does so first.
bool storeCache(std::string_view bytes) {
    // Rewriting the same bytes would only add a moment in which a crash could cost the file.
    platform::fileContent file = readCache();
    if (file.state == platform::fileState::ok && file.data == bytes) return true;
    return platform::replaceFile(cachePath(), bytes, cacheBits);
}

bool refreshServersFrom(const std::vector<std::string>& urls, std::chrono::milliseconds timeout) {
    // Taken before the cache is written, or the comparison at the end would see the new list on
    // both sides.
    serverList current = currentServers();
    platform::HttpClient client({.timeout = timeout, .proxy = "", .keepAlive = true});
    for (const std::string& url : urls) {
        auto answer = client.get(url, maxListBytes);
        if (!answer) continue;
        auto list = verifyList(answer->body);
        // A failed download, an invalid list or an older one moves on to the next URL; the first
        // acceptable list ends the loop. An equal TS is accepted.
        if (!list || list->TS < current.TS) continue;
        storeCache(answer->body);
        // A newer TS over the same servers is still stored but returns false.
        return !sameServers(*list, current);
    }
    return false;
}

bool refreshServers() { return refreshServersFrom(listURLs()); }

// V and TS play no part. A field added to server must also be written by serverJson to count here.
bool sameServers(const serverList& a, const serverList& b) {
    return encodeServers(a.Servers) == encodeServers(b.Servers);
}

}  // namespace orsan
