/* A stand-in for the adapter driver library, built from our own code, for builds that do
 * not supply the real one. It exports the functions the TUN inbound calls and refuses to
 * create an adapter, so that such a build says plainly that it cannot make a tunnel. */
#include <windows.h>

typedef void(CALLBACK *logger_fn)(int level, DWORD64 timestamp, LPCWSTR message);

static logger_fn logger;

#define EXPORT __declspec(dllexport)

EXPORT void WINAPI WintunSetLogger(logger_fn newLogger) { logger = newLogger; }

EXPORT void *WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID *requested) {
    (void)name, (void)tunnelType, (void)requested;
    if (logger) logger(2, 0, L"This build carries a stand-in for the Wintun driver library: no adapter can be created");
    SetLastError(ERROR_NOT_SUPPORTED);
    return NULL;
}

EXPORT void *WINAPI WintunOpenAdapter(LPCWSTR name) {
    (void)name;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
}

EXPORT void WINAPI WintunCloseAdapter(void *adapter) { (void)adapter; }

EXPORT DWORD WINAPI WintunGetRunningDriverVersion(void) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

EXPORT void WINAPI WintunGetAdapterLUID(void *adapter, void *luid) {
    (void)adapter;
    if (luid) ZeroMemory(luid, 8);
}

EXPORT void *WINAPI WintunStartSession(void *adapter, DWORD capacity) {
    (void)adapter, (void)capacity;
    SetLastError(ERROR_NOT_SUPPORTED);
    return NULL;
}

EXPORT void WINAPI WintunEndSession(void *session) { (void)session; }

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void *session) {
    (void)session;
    return NULL;
}

EXPORT BYTE *WINAPI WintunReceivePacket(void *session, DWORD *size) {
    (void)session;
    if (size) *size = 0;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return NULL;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void *session, const BYTE *packet) { (void)session, (void)packet; }

EXPORT BYTE *WINAPI WintunAllocateSendPacket(void *session, DWORD size) {
    (void)session, (void)size;
    SetLastError(ERROR_NOT_SUPPORTED);
    return NULL;
}

EXPORT void WINAPI WintunSendPacket(void *session, const BYTE *packet) { (void)session, (void)packet; }
