/*
 * Gives the rest of the program the Windows routing table, best-route lookup and adapter list
 * behind the NetworkSystem interface. The iphlpapi procedures are looked up at run time, so each
 * method first handles a procedure that is not there: the route calls return an error code, the
 * adapter list comes back empty. Routes travel as raw row bytes, whose layout is that of the
 * system's own structure.
 */
#include "platform/netroute.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "base/text.h"
#include "platform/win32/system_library.h"

namespace orsan::platform {

namespace {

using win32::SystemProc;
using win32::procGetBestRoute;
using win32::procGetIpForwardTable;

// Bound like the other iphlpapi procedures, from the system directory at first call.
SystemProc procGetAdaptersAddresses{L"iphlpapi.dll", "GetAdaptersAddresses"};

// getBestRoute copies a whole row as bytes, which is sound only while both sizes agree.
static_assert(sizeof(MIB_IPFORWARDROW) == forwardRowSize);

class WindowsNetwork final : public NetworkSystem {
public:
    std::uint32_t getIpForwardTable(std::uint8_t* buffer, std::uint32_t* size,
                                    bool sorted) override {
        auto* fn = procGetIpForwardTable.as<decltype(::GetIpForwardTable)>();
        if (!fn) return ERROR_PROC_NOT_FOUND;
        // In and out: the buffer's size goes in, and when it is too small the needed size comes
        // back with the error code.
        ULONG n = *size;
        DWORD code = fn(reinterpret_cast<PMIB_IPFORWARDTABLE>(buffer), &n, sorted ? TRUE : FALSE);
        *size = n;
        return code;
    }

    std::uint32_t getBestRoute(std::array<std::uint8_t, 4> destination, std::uint32_t source,
                               std::array<std::uint8_t, forwardRowSize>& row) override {
        auto* fn = procGetBestRoute.as<decltype(::GetBestRoute)>();
        if (!fn) return ERROR_PROC_NOT_FOUND;
        DWORD dest;
        // The four octets are copied in order, which is the network byte order the call expects.
        std::memcpy(&dest, destination.data(), 4);
        MIB_IPFORWARDROW r{};
        DWORD code = fn(dest, source, &r);
        // On failure the caller's row is left untouched.
        if (code == 0) std::memcpy(row.data(), &r, forwardRowSize);
        return code;
    }

    std::vector<NetInterface> netInterfaces() override {
        auto* fn = procGetAdaptersAddresses.as<decltype(::GetAdaptersAddresses)>();
        if (!fn) return {};
        const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                            GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        std::vector<std::uint64_t> buffer;  // 8-byte aligned, as the records need
        ULONG size = 16 * 1024;
        ULONG code = ERROR_BUFFER_OVERFLOW;
        // The adapter list can grow between calls, so each overflow retries with the size just
        // reported, four attempts at most.
        for (int attempt = 0; attempt < 4 && code == ERROR_BUFFER_OVERFLOW; ++attempt) {
            // Rounds up to whole 8-byte elements: 16384 bytes become 2049 elements, or 16392
            // bytes.
            buffer.assign(size / 8 + 1, 0);
            size = static_cast<ULONG>(buffer.size() * 8);
            code = fn(AF_UNSPEC, flags, nullptr,
                      reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
        }
        if (code != ERROR_SUCCESS) return {};
        std::vector<NetInterface> list;
        for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a; a = a->Next) {
            NetInterface entry;
            if (a->FriendlyName) {
                const wchar_t* w = a->FriendlyName;
                entry.name = utf16ToUtf8(std::u16string(w, w + wcslen(w)));
            }
            // An adapter without IPv4 has only its IPv6 index.
            entry.index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
            entry.up = a->OperStatus == IfOperStatusUp;
            list.push_back(std::move(entry));
        }
        return list;
    }
};

}  // namespace

// Built on first use and shared by all callers; it holds no state of its own.
NetworkSystem& systemNetwork() {
    static WindowsNetwork network;
    return network;
}

}  // namespace orsan::platform
