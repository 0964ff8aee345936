/*
 * Returns the SID of the user the process runs as, in text form, or an empty string when a step
 * fails.
 */
#include "platform/user.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "base/text.h"

namespace orsan::platform {

std::string currentUserSid() {
    HANDLE token = GetCurrentProcessToken();
    DWORD size = 0;
    // With no buffer this call fails but reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
    // The SID lies inside buf.
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return {};
    std::string out = utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
    LocalFree(text);
    return out;
}

}  // namespace orsan::platform
