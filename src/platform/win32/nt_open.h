#pragma once
#include <windows.h>
#include <winternl.h>

#include <string>

// Opens a name relative to an open folder (NtCreateFile with a root directory): the name
// is looked up in that very folder, whatever its path has become. On failure the handle is
// INVALID_HANDLE_VALUE and GetLastError tells why.
namespace orsan::platform::win32 {

inline HANDLE openRelative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                           ULONG disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    UNICODE_STRING u;
    u.Buffer = const_cast<wchar_t*>(name.c_str());
    u.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    u.MaximumLength = u.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (status < 0) {
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

}  // namespace orsan::platform::win32
