/*
 * Keeps DNS look-ups inside the tunnel by filtering connections to remote port 53 with the Windows
 * Filtering Platform. Installing opens an engine session, then adds a sublayer and its filters for
 * IPv4 and IPv6 in one transaction, so they take effect together or not at all. The open session
 * is what keeps them in force: closing it removes the guard. One mutex covers installing, removing
 * and the session handle they share.
 */
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <fwpmu.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/dns_guard.h"
#include "platform/win32/system_library.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::SystemProc;

// Each use tests the pointer for null before calling it; outside closeSession a null becomes an
// error naming the procedure.
SystemProc procConvertInterfaceIndexToLuid{L"iphlpapi.dll", "ConvertInterfaceIndexToLuid"};
SystemProc procFwpmEngineOpen0{L"fwpuclnt.dll", "FwpmEngineOpen0"};
SystemProc procFwpmEngineClose0{L"fwpuclnt.dll", "FwpmEngineClose0"};
SystemProc procFwpmTransactionBegin0{L"fwpuclnt.dll", "FwpmTransactionBegin0"};
SystemProc procFwpmTransactionCommit0{L"fwpuclnt.dll", "FwpmTransactionCommit0"};
SystemProc procFwpmTransactionAbort0{L"fwpuclnt.dll", "FwpmTransactionAbort0"};
SystemProc procFwpmSubLayerAdd0{L"fwpuclnt.dll", "FwpmSubLayerAdd0"};
SystemProc procFwpmFilterAdd0{L"fwpuclnt.dll", "FwpmFilterAdd0"};

// The system's keys, as fwpmu.h defines them (MinGW's copy leaves them out).
constexpr GUID layerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID layerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID conditionRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID conditionLocalInterface = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID conditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 sessionFlagDynamic = 0x00000001;

// Our own sublayer, so that our permits outweigh only our own block.
constexpr GUID guardSubLayer = {0x6f1d2c4e, 0x8b3a, 0x4e57, {0x9a, 0x21, 0x5c, 0x7e, 0x0d, 0x43, 0xb8, 0x19}};
constexpr UINT16 subLayerWeight = 0x4000;
// Within the sublayer the higher weight is evaluated first, so a permit wins over the block for
// the same connection.
constexpr UINT8 blockWeight = 1;
constexpr UINT8 permitWeight = 15;

std::mutex mu;
HANDLE session = nullptr;

std::string callFailed(const char* call, DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return sformat("%s: код %s", call, hex);
}

Error missing(const char* procedure) { return Error(sformat("нет процедуры %s", procedure)); }

// The caller holds mu. With no session open it does nothing, so install, remove and the error
// paths may all call it.
void closeSession() {
    if (!session) return;
    // Closing a dynamic session deletes every object it added.
    if (auto* close = procFwpmEngineClose0.as<decltype(::FwpmEngineClose0)>()) close(session);
    session = nullptr;
}

FWPM_FILTER_CONDITION0 remotePort53() {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = conditionRemotePort;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT16;
    // Host byte order, as the filter engine takes ports. No protocol is named, so UDP and TCP both
    // match.
    c.conditionValue.uint16 = 53;
    return c;
}

// Adds the block and its two exceptions at one connect layer. None names a program: every
// program's look-ups, ours too, leave from the DNS Client service's own sockets.
Failure addFilters(HANDLE engine, const GUID& layer, UINT64* luid) {
    auto* add = procFwpmFilterAdd0.as<decltype(::FwpmFilterAdd0)>();
    if (!add) return missing("FwpmFilterAdd0");

    FWPM_FILTER_CONDITION0 onTunnel = {};
    onTunnel.fieldKey = conditionLocalInterface;
    onTunnel.matchType = FWP_MATCH_EQUAL;
    onTunnel.conditionValue.type = FWP_UINT64;
    // A 64-bit value is passed by pointer, so the caller's luid must live until the filters are
    // added.
    onTunnel.conditionValue.uint64 = luid;

    FWPM_FILTER_CONDITION0 loopback = {};
    loopback.fieldKey = conditionFlags;
    loopback.matchType = FWP_MATCH_FLAGS_ALL_SET;
    loopback.conditionValue.type = FWP_UINT32;
    loopback.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;

    struct Rule {
        const wchar_t* name;
        FWP_ACTION_TYPE action;
        UINT8 weight;
        const FWPM_FILTER_CONDITION0* exception;
    };
    const Rule rules[] = {
        {L"Orsan VPN: DNS only through the tunnel", FWP_ACTION_BLOCK, blockWeight, nullptr},
        {L"Orsan VPN: DNS through the tunnel", FWP_ACTION_PERMIT, permitWeight, &onTunnel},
        {L"Orsan VPN: DNS on loopback", FWP_ACTION_PERMIT, permitWeight, &loopback},
    };
    for (const Rule& r : rules) {
        // Conditions on different fields must all hold. The block has one, port 53; each permit
        // has two, port 53 and its exception. A look-up over another adapter matches only the
        // block, weight 1; one over the tunnel also matches a permit, weight 15, and passes.
        FWPM_FILTER_CONDITION0 conditions[2] = {remotePort53()};
        UINT32 count = 1;
        if (r.exception) conditions[count++] = *r.exception;
        FWPM_FILTER0 filter{};
        filter.displayData.name = const_cast<wchar_t*>(r.name);
        filter.layerKey = layer;
        filter.subLayerKey = guardSubLayer;
        filter.weight.type = FWP_UINT8;
        filter.weight.uint8 = r.weight;
        filter.numFilterConditions = count;
        filter.filterCondition = conditions;
        filter.action.type = r.action;
        UINT64 id = 0;
        // The first failure ends the loop; installDnsGuard then aborts the transaction, which
        // takes back the filters already added.
        if (DWORD code = add(engine, &filter, nullptr, &id)) return Error(callFailed("FwpmFilterAdd0", code));
    }
    return std::nullopt;
}

// The filter condition compares the interface's LUID, not its index, so the index is translated
// first.
Result<UINT64> tunnelLuid(std::uint32_t tunnelIfIndex) {
    auto* toLuid = procConvertInterfaceIndexToLuid.as<decltype(::ConvertInterfaceIndexToLuid)>();
    if (!toLuid) return missing("ConvertInterfaceIndexToLuid");
    NET_LUID luid{};
    if (DWORD code = toLuid(tunnelIfIndex, &luid)) return Error(callFailed("ConvertInterfaceIndexToLuid", code));
    return static_cast<UINT64>(luid.Value);
}

// The sublayer and the filters of both connect layers.
Failure addGuard(HANDLE engine, UINT64* luid) {
    auto* addSubLayer = procFwpmSubLayerAdd0.as<decltype(::FwpmSubLayerAdd0)>();
    if (!addSubLayer) return missing("FwpmSubLayerAdd0");
    FWPM_SUBLAYER0 subLayer{};
    subLayer.subLayerKey = guardSubLayer;
    subLayer.displayData.name = const_cast<wchar_t*>(L"Orsan VPN DNS guard");
    subLayer.weight = subLayerWeight;
    // The sublayer must exist before the filters, which refer to it by key.
    if (DWORD code = addSubLayer(engine, &subLayer, nullptr)) return Error(callFailed("FwpmSubLayerAdd0", code));

    // Each IP version has its own connect layer; with one left out, its look-ups would not be
    // filtered.
    for (const GUID* layer : {&layerConnectV4, &layerConnectV6})
        if (Failure err = addFilters(engine, *layer, luid)) return err;
    return std::nullopt;
}

}  // namespace

Failure installDnsGuard(std::uint32_t tunnelIfIndex) {
    std::lock_guard lock(mu);
    // An earlier guard goes first: its sublayer has the same key, and a second add would fail. An
    // install that fails afterwards therefore leaves no guard.
    closeSession();
    Result<UINT64> luid = tunnelLuid(tunnelIfIndex);
    if (!luid) return luid.error();
    auto* open = procFwpmEngineOpen0.as<decltype(::FwpmEngineOpen0)>();
    auto* begin = procFwpmTransactionBegin0.as<decltype(::FwpmTransactionBegin0)>();
    auto* commit = procFwpmTransactionCommit0.as<decltype(::FwpmTransactionCommit0)>();
    auto* abort = procFwpmTransactionAbort0.as<decltype(::FwpmTransactionAbort0)>();
    // Checked before the engine is opened, so these returns have no session to close.
    if (!open) return missing("FwpmEngineOpen0");
    if (!begin) return missing("FwpmTransactionBegin0");
    if (!commit) return missing("FwpmTransactionCommit0");
    if (!abort) return missing("FwpmTransactionAbort0");

    FWPM_SESSION0 s{};
    s.displayData.name = const_cast<wchar_t*>(L"Orsan VPN");
    // Dynamic: the filters also go when the process ends without calling removeDnsGuard.
    s.flags = sessionFlagDynamic;
    HANDLE engine = nullptr;
    if (DWORD code = open(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &s, &engine))
        return Error(callFailed("FwpmEngineOpen0", code));
    // Stored before the transaction starts, so that closeSession can close it on each error path
    // below.
    session = engine;
    if (DWORD code = begin(engine, 0)) {
        closeSession();
        return Error(callFailed("FwpmTransactionBegin0", code));
    }
    if (Failure err = addGuard(engine, &*luid)) {
        abort(engine);
        closeSession();
        return err;
    }
    if (DWORD code = commit(engine)) {
        closeSession();
        return Error(callFailed("FwpmTransactionCommit0", code));
    }
    return std::nullopt;
}

void removeDnsGuard() {
    std::lock_guard lock(mu);
    closeSession();
}

// Nothing to do: a dynamic session's filters do not outlive the process that opened it.
void removeLeftoverDnsGuard() {}

}  // namespace orsan::platform
