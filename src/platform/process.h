#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Child processes: started hidden with an argument list (never through a shell), with
// their standard streams on pipes or on the null device. A child inherits only its own
// ends of its own pipes.
namespace orsan::platform {

// A file descriptor (POSIX) or a HANDLE (Windows).
using NativeHandle = std::intptr_t;

// The write end of a child's standard input. write and close may run in different tasks:
// close while a write is in progress takes effect when that write returns.
class PipeWriter {
public:
    explicit PipeWriter(NativeHandle handle) : handle_(handle) {}
    ~PipeWriter();
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;

    // Writes all of data; false once closed or when the child no longer reads.
    bool write(std::string_view data);
    // The child sees the end of its input. Closing twice is harmless.
    void close();

private:
    std::mutex mu_;
    NativeHandle handle_;
    bool closed_ = false;
    int writers_ = 0;
};

// The read end of a child's standard output. One task reads.
class PipeReader {
public:
    explicit PipeReader(NativeHandle handle) : handle_(handle) {}
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Blocks until bytes arrive: their count, 0 at the end of the output, -1 on failure.
    std::ptrdiff_t read(char* buffer, std::size_t size);
    // Everything up to the end of the output.
    std::string readAll();

private:
    NativeHandle handle_;
};

enum class ChildInput {
    null,  // the null device
    pipe,  // Child::input()
};

enum class ChildOutput {
    null,            // standard output and error to the null device
    pipe,            // standard output on Child::output(), standard error to the null device
    pipeWithErrors,  // both on Child::output(), interleaved in the order written
};

struct ChildSpec {
    std::string program;             // full path, see findProgram and executablePath
    std::vector<std::string> args;   // the arguments after the program name
    ChildInput input = ChildInput::null;
    ChildOutput output = ChildOutput::null;
    // Windows: the child works in the system directory, so that a library it does not find
    // there is never taken from the caller's folder (Downloads after a double click).
    // POSIX: the caller's working directory all the same.
    bool inSystemDirectory = false;
};

// Where a start failed: creating the pipes (the system's reason alone) or starting the
// program (the program and the system's reason).
enum class ChildStartStage { pipes, program };

// A started child. Environment and working directory are the caller's (but see
// ChildSpec::inSystemDirectory). On Windows it is
// created with a hidden window and no console (CREATE_NO_WINDOW). Destroying the object
// neither waits for nor kills the child; wait for it first, so that POSIX collects it.
class Child {
public:
    static Result<std::unique_ptr<Child>> start(const ChildSpec& spec, ChildStartStage* failedAt = nullptr);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Present for ChildInput::pipe / a piped ChildOutput.
    PipeWriter* input() { return input_.get(); }
    PipeReader* output() { return output_.get(); }

    // Waits for the exit and returns the exit status (POSIX: 128 + the signal number
    // for a child ended by a signal). Any number of tasks may wait at once.
    std::int64_t wait();
    // The exit status once the child has ended, without blocking.
    std::optional<std::int64_t> poll();
    // The exit status if the child ends within the limit.
    std::optional<std::int64_t> waitFor(std::chrono::milliseconds limit);
    // Ends the child at once; harmless when it has already ended.
    void kill();

    struct Impl;

private:
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<PipeWriter> input_;
    std::unique_ptr<PipeReader> output_;
};

// Locates a tool by name in the directories of PATH (on Windows with the extensions of
// PATHEXT that start programs directly), never in the current or the application's
// directory. A name with a folder part is taken as it is.
Result<std::string> findProgram(const std::string& name);

// A tool of the system: Windows: "<name>.exe" in the system directory only, whatever PATH
// holds (a folder on PATH may be the user's). POSIX: findProgram, where the stand-ins of
// the tests and the world come first on PATH.
Result<std::string> systemToolPath(const std::string& name);

// What a tool wrote, as UTF-8. Windows: console tools write in the OEM code page. POSIX:
// unchanged.
std::string toolOutputText(std::string bytes);

// Full path of the running executable.
Result<std::string> executablePath();

// POSIX: a write to a pipe or socket whose reader has gone fails instead of ending the
// process. Child::start calls it for children with a piped input. Nothing to do on Windows.
void ignoreBrokenPipe();

// The command line Windows gets for a program and its arguments: the program quoted when
// it holds blanks, each argument quoted only when it is empty or holds blanks or quotes,
// so that CommandLineToArgvW gives back exactly the arguments.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace orsan::platform
