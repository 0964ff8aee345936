// A child process for the tests: prints its arguments, writes to both output streams,
// exits with a given status, logs, takes the single-instance guard, plays a tool, or writes
// one of the data files after stopping itself for a tracer (the crash tests).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "device/identity.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/program_copy.h"
#include "platform/system.h"
#include "servers/list.h"
#include "winsys/system.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "base/text.h"
#else
#include <signal.h>
#endif

namespace {

std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    // The rules a Windows program parses its command line by.
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i) {
        std::wstring s(w[i]);
        args.push_back(orsan::utf16ToUtf8(std::u16string(s.begin(), s.end())));
    }
    LocalFree(w);
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    args.assign(argv, argv + argc);
#endif
    return args;
}

void put(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    auto args = arguments(argc, argv);
    // Copied under a tool's name, it prints ORSAN_FAKE_OUTPUT (or the bytes whose hex
    // digits ORSAN_FAKE_OUTPUT_HEX holds) and exits with ORSAN_FAKE_STATUS.
    if (baseName(args[0]).rfind("orsan_test_child", 0) != 0) {
        std::string hex = orsan::platform::getEnv("ORSAN_FAKE_OUTPUT_HEX");
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        put(stdout, bytes + orsan::platform::getEnv("ORSAN_FAKE_OUTPUT"));
        return std::atoi(orsan::platform::getEnv("ORSAN_FAKE_STATUS").c_str());
    }
    std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "args") {
        for (size_t i = 2; i < args.size(); ++i) put(stdout, "[" + args[i] + "]\n");
        return 0;
    }
    if (mode == "cwd") {
        std::u8string dir = std::filesystem::current_path().u8string();
        put(stdout, std::string(dir.begin(), dir.end()) + "\n");
        return 0;
    }
    if (mode == "image-after-rename") {
        // Renames its own file away, puts another at the name and says whose bytes the
        // program image gives.
        std::string self = orsan::platform::executablePath().value();
        std::string own = orsan::platform::readWholeFile(self).value_or("");
        std::filesystem::rename(std::filesystem::u8path(self), std::filesystem::u8path(self + ".old"));
        orsan::platform::writeWholeFile(self, "planted", 0755);
        auto image = orsan::platform::readProgramImage();
        put(stdout, !image ? "refused\n" : image->bytes == own ? "own\n" : image->bytes == "planted" ? "planted\n" : "other\n");
        return 0;
    }
    if (mode == "mixed") {
        put(stdout, "out1\n");
        put(stderr, "err1\n");
        put(stdout, "out2\n");
        return 0;
    }
    if (mode == "exit" && args.size() > 2) {
        put(stdout, "bye\n");
        return std::atoi(args[2].c_str());
    }
    if (mode == "sleep" && args.size() > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
        return 0;
    }
    if (mode == "cat") {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
            std::fwrite(buf, 1, n, stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "log" && args.size() > 3) {
        int n = std::atoi(args[2].c_str());
        for (int i = 0; i < n; ++i) orsan::logf("%s %d", args[3], i);
        return 0;
    }
    if (mode == "instance") {
        bool first = orsan::singleInstance();
        put(stdout, first ? "first\n" : "second\n");
        // The first one holds the guard until its input ends.
        if (first)
            while (std::fgetc(stdin) != EOF) {
            }
        return 0;
    }
#ifndef _WIN32
    // The tracer counts system calls from this stop on.
    if (mode == "crash-save-device" && args.size() > 3) {
        raise(SIGSTOP);
        orsan::saveDevice(args[2], args[3] == "true");
        return 0;
    }
    if (mode == "crash-store-cache" && args.size() > 2) {
        auto bytes = orsan::platform::readWholeFile(args[2]);
        if (!bytes) return 3;
        raise(SIGSTOP);
        return orsan::storeCache(*bytes) ? 0 : 4;
    }
#endif
#ifdef _WIN32
    if (mode == "dllsearch" && args.size() > 2) {
        // Whether a library beside the program is still found by its bare name.
        if (args[2] == "restricted") orsan::platform::restrictLibrarySearch();
        put(stdout, LoadLibraryW(L"orsan_probe.dll") ? "found\n" : "not found\n");
        return 0;
    }
#endif
    put(stderr, "unknown mode\n");
    return 2;
}
