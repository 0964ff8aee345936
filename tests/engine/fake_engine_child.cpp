// A scripted engine child for the supervisor tests:
//   fake_engine_child ANSWER [then] [START_LINE_FILE]
// ANSWER is written as given ("-" writes nothing; "\n" in it is a line feed). "then" is
// "exit" (end at once), "eof" (wait for the end of input, then exit 0), "hang" (ignore
// the input's end and live on until killed) or "deaf" (read nothing at all, answer nothing
// and live on until killed).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <vector>

#include "base/text.h"

namespace {

int run(const std::vector<std::string>& args) {
    std::string answer = args.size() > 0 ? args[0] : "-";
    std::string then = args.size() > 1 ? args[1] : "eof";
    std::string startFile = args.size() > 2 ? args[2] : "";

    if (then == "deaf") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::string line;
    bool gotLine = static_cast<bool>(std::getline(std::cin, line));
    if (!startFile.empty()) std::ofstream(startFile, std::ios::binary) << (gotLine ? line + "\n" : line);

    if (answer != "-") {
        std::string out;
        for (size_t i = 0; i < answer.size(); ++i) {
            if (answer[i] == '\\' && i + 1 < answer.size() && answer[i + 1] == 'n') {
                out += '\n';
                ++i;
            } else if (answer[i] == '\\' && i + 1 < answer.size() && answer[i + 1] == 'r') {
                out += '\r';
                ++i;
            } else {
                out += answer[i];
            }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (then == "exit") return 0;
    if (then == "hang") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// Arguments arrive as UTF-16; the answers are UTF-8 like the engine's.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring w(argv[i]);
        args.push_back(orsan::utf16ToUtf8(std::u16string(w.begin(), w.end())));
    }
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
