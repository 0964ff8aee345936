#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "base/format.h"
#include "platform/files.h"
#include "platform/win32/util.h"

namespace orsan::platform {

using win32::narrow;
using win32::systemErrorText;
using win32::wide;

namespace {

HANDLE handle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle native(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

Result<std::wstring> systemDirectory() {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Error(sformat("GetSystemDirectory: %s", systemErrorText(GetLastError())));
    return std::wstring(dir, n);
}

// Closes what it holds unless the handle was handed on.
struct OwnedHandle {
    HANDLE h = nullptr;
    ~OwnedHandle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // Gives up ownership, so the destructor no longer closes the handle.
    HANDLE take() {
        HANDLE t = h;
        h = nullptr;
        return t;
    }
};

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

bool isFile(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Accepts "C:\x" and "\\srv\share". "C:x" and "\x" are refused because they depend on the current
// folder or drive.
bool isAbsolute(const std::wstring& dir) {
    if (dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/'))
        return true;
    return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

// PATHEXT's extensions, lower case. .bat and .cmd are left out: the system would run
// them through the command interpreter.
std::vector<std::wstring> programExtensions() {
    std::wstring list = wide(getEnv("PATHEXT"));
    if (list.empty()) list = L".com;.exe;.bat;.cmd";
    std::vector<std::wstring> exts;
    size_t start = 0;
    // With <= the part after the last semicolon is handled too; start then becomes size + 1 and
    // ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring e = lower(list.substr(start, end - start));
        start = end + 1;
        if (e.empty() || e[0] != L'.' || e == L".bat" || e == L".cmd") continue;
        if (std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
    }
    // Reached when PATHEXT names nothing usable, for example only ".bat".
    if (exts.empty()) exts = {L".com", L".exe"};
    return exts;
}

// A name that already ends in a listed extension is tried as it stands, then each extension is
// appended in PATHEXT order. "tool" with ".com;.exe" tries "tool.com" before "tool.exe".
std::optional<std::wstring> findWithExtensions(const std::wstring& base, const std::vector<std::wstring>& exts) {
    std::wstring lowBase = lower(base);
    for (const auto& e : exts) {
        if (lowBase.size() > e.size() && lowBase.compare(lowBase.size() - e.size(), e.size(), e) == 0 && isFile(base))
            return base;
    }
    for (const auto& e : exts)
        if (isFile(base + e)) return base + e;
    return std::nullopt;
}

}  // namespace

PipeWriter::~PipeWriter() { close(); }

// Registers as a writer under the lock but writes outside it, so close need not wait for a write
// that blocks on a full pipe. On failure part of the data may already have been sent.
bool PipeWriter::write(std::string_view data) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        ++writers_;
    }
    bool ok = true;
    while (!data.empty()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
        if (!WriteFile(handle(handle_), data.data(), chunk, &n, nullptr) || n == 0) {
            ok = false;
            break;
        }
        data.remove_prefix(n);
    }
    std::lock_guard lock(mu_);
    // If close came during the write, the last writer to leave closes the handle; closing it
    // earlier would pull it from under a running WriteFile.
    if (--writers_ == 0 && closed_) CloseHandle(handle(handle_));
    return ok;
}

void PipeWriter::close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (writers_ == 0) CloseHandle(handle(handle_));
}

PipeReader::~PipeReader() { CloseHandle(handle(handle_)); }

// Returns the bytes read, 0 at the end and -1 on an error. A broken pipe is the normal end: the
// writing side has been closed.
std::ptrdiff_t PipeReader::read(char* buffer, std::size_t size) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(handle(handle_), buffer, chunk, &n, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
        // A zero-byte write at the other end also completes a read; returning 0 for it would look
        // like the end of the stream.
        if (n > 0) return n;
    }
}

struct Child::Impl {
    HANDLE process = nullptr;
    ~Impl() {
        if (process) CloseHandle(process);
    }
    std::int64_t exitCode() {
        DWORD code = 0;
        if (!GetExitCodeProcess(process, &code)) return -1;
        // The wider type keeps the DWORD positive: 0xC0000005 comes out as 3221225477 and cannot
        // be confused with the -1 for failure.
        return code;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() = default;

Result<std::unique_ptr<Child>> Child::start(const ChildSpec& spec, ChildStartStage* failedAt) {
    if (failedAt) *failedAt = ChildStartStage::pipes;
    OwnedHandle inRead, inWrite, outRead, outWrite, nulIn, nulOut;
    if (spec.input == ChildInput::pipe) {
        if (!CreatePipe(&inRead.h, &inWrite.h, nullptr, 0)) return Error(systemErrorText(GetLastError()));
    } else {
        nulIn.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (spec.output != ChildOutput::null) {
        if (!CreatePipe(&outRead.h, &outWrite.h, nullptr, 0)) return Error(systemErrorText(GetLastError()));
    }
    if (failedAt) *failedAt = ChildStartStage::program;
    if (spec.output != ChildOutput::pipeWithErrors)
        nulOut.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);

    HANDLE stdIn = spec.input == ChildInput::pipe ? inRead.h : nulIn.h;
    HANDLE stdOut = spec.output == ChildOutput::null ? nulOut.h : outWrite.h;
    HANDLE stdErr = spec.output == ChildOutput::pipeWithErrors ? outWrite.h : nulOut.h;

    // Only the child's own ends become inheritable, and the handle list restricts the
    // child to exactly them, so no other child started meanwhile gets a copy.
    std::vector<HANDLE> inherit;
    for (HANDLE h : {stdIn, stdOut, stdErr}) {
        if (!h || h == INVALID_HANDLE_VALUE) continue;
        if (std::find(inherit.begin(), inherit.end(), h) != inherit.end()) continue;
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        inherit.push_back(h);
    }

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> listBuf(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
        return Error(sformat("fork/exec %s: %s", spec.program, systemErrorText(GetLastError())));
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST l;
        ~ListGuard() { DeleteProcThreadAttributeList(l); }
    } guard{list};
    if (!inherit.empty() &&
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
        return Error(sformat("fork/exec %s: %s", spec.program, systemErrorText(GetLastError())));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = stdIn;
    si.StartupInfo.hStdOutput = stdOut;
    si.StartupInfo.hStdError = stdErr;
    si.lpAttributeList = list;

    std::wstring app = wide(spec.program);
    std::wstring cmd = wide(windowsCommandLine(spec.program, spec.args));
    std::wstring folder;
    if (spec.inSystemDirectory) {
        Result<std::wstring> system = systemDirectory();
        if (!system) return Error(sformat("fork/exec %s: %s", spec.program, system.error()));
        folder = *system;
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
    if (!ok) return Error(sformat("fork/exec %s: %s", spec.program, systemErrorText(GetLastError())));
    CloseHandle(pi.hThread);

    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    std::unique_ptr<Child> child(new Child(std::move(impl)));
    if (spec.input == ChildInput::pipe) child->input_ = std::make_unique<PipeWriter>(native(inWrite.take()));
    if (spec.output != ChildOutput::null) child->output_ = std::make_unique<PipeReader>(native(outRead.take()));
    return child;
}

// Blocks without limit. A child stuck on a full output pipe does not end until someone reads it.
std::int64_t Child::wait() {
    WaitForSingleObject(impl_->process, INFINITE);
    return impl_->exitCode();
}

std::optional<std::int64_t> Child::poll() {
    if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) return std::nullopt;
    return impl_->exitCode();
}

std::optional<std::int64_t> Child::waitFor(std::chrono::milliseconds limit) {
    // Negative limits become a plain check. The top is INFINITE - 1, as INFINITE itself would mean
    // waiting without end.
    auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
    if (WaitForSingleObject(impl_->process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return std::nullopt;
    return impl_->exitCode();
}

// Ends the process with exit code 1. Termination may finish after the call returns, so wait is
// still needed to know it is gone.
void Child::kill() { TerminateProcess(impl_->process, 1); }

Result<std::string> findProgram(const std::string& name) {
    auto exts = programExtensions();
    std::wstring w = wide(name);
    // A name with a folder or drive in it is looked up as given, without searching PATH.
    if (w.find_first_of(L"\\/:") != std::wstring::npos) {
        if (auto found = findWithExtensions(w, exts)) return narrow(*found);
        return Error(sformat("exec: \"%s\": file does not exist", name));
    }
    std::wstring path = wide(getEnv("PATH"));
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        // PATH entries may be quoted: "C:\My Tools" in quotes loses them here, before the absolute
        // check.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        // Relative entries would resolve against the working directory.
        if (!isAbsolute(dir)) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto found = findWithExtensions(dir + w, exts)) return narrow(*found);
    }
    return Error(sformat("exec: \"%s\": executable file not found in %%PATH%%", name));
}

Result<std::string> systemToolPath(const std::string& name) {
    Result<std::wstring> dir = systemDirectory();
    if (!dir) return dir.error();
    std::wstring path = *dir + L"\\" + wide(name) + L".exe";
    if (!isFile(path)) return Error(sformat("exec: \"%s\": file does not exist", narrow(path)));
    return narrow(path);
}

std::string toolOutputText(std::string bytes) {
    // The tools write for a console of their own, which starts in the OEM code page.
    return win32::codePageToUtf8(bytes, GetOEMCP());
}

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return Error(sformat("GetModuleFileName: %s", systemErrorText(GetLastError())));
        // A result as long as the buffer means the path was cut off, so the buffer doubles, 260 to
        // 520 and on, until the path fits.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

// Windows raises no signal for a broken pipe; WriteFile fails instead and PipeWriter::write
// returns false.
void ignoreBrokenPipe() {}

}  // namespace orsan::platform
