/*
 * Reads and writes the standard handles unbuffered, and ends the process at once.
 */
#include <windows.h>

#include "platform/stdio.h"

namespace orsan::platform {

long readStdinSome(char* buffer, std::size_t size) {
    DWORD n = 0;
    // End of file gives 0; a pipe whose writer has closed makes ReadFile fail, giving -1.
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &n, nullptr))
        return -1;
    return static_cast<long>(n);
}

bool writeStdout(std::string_view data) {
    DWORD n = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data.data(), static_cast<DWORD>(data.size()),
                     &n, nullptr) &&
           n == data.size();
}

void exitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace orsan::platform
