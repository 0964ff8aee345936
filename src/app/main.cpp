#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/text.h"
#include "platform/system.h"

#ifdef _WIN32
// Unicode entry point: arguments arrive as UTF-16 and travel on as UTF-8.
int wmain(int argc, wchar_t** argv) {
    orsan::platform::restrictLibrarySearch();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring w(argv[i]);
        args.push_back(orsan::utf16ToUtf8(std::u16string(w.begin(), w.end())));
    }
    return orsan::programMain(args);
}
#else
int main(int argc, char** argv) {
    orsan::platform::restrictLibrarySearch();
    int status = orsan::programMain(std::vector<std::string>(argv + 1, argv + argc));
    // Tasks may still be ending (a failed attempt's last steps, the HTTP client's resolver
    // threads): exit's library finalizers must not run under them. Every line is written
    // unbuffered already.
    std::_Exit(status);
}
#endif
