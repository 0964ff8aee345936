#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/datadir.h"
#include "platform/posix/descriptors.h"

namespace orsan::platform {

namespace {

// Keeps a message on one output line. The backslash is doubled so that a real line break and a
// typed \n stay distinct.
std::string escapeLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

}  // namespace

void restrictLibrarySearch() {}

InstanceGuard createInstanceGuard(const std::string& name) {
    // Keeps what follows the last backslash: Local\app becomes app.lock. With no backslash, npos +
    // 1 wraps to 0 and the whole name is used.
    std::string file = name.substr(name.rfind('\\') + 1) + ".lock";
    // Close-on-exec: a child must not inherit (and so keep) the lock.
    int fd = ::open(dataFile(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceGuard::failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceGuard::acquired;  // fd kept open for good
    // close may overwrite errno, which decides the result below.
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceGuard::alreadyHeld : InstanceGuard::failed;
}

void showMessageBox(const std::string& text, const std::string&, unsigned) {
    writeConsoleLine("message " + escapeLine(text));
}

bool shellOpen(const std::string& target) {
    writeConsoleLine("open " + target);
    return true;
}

std::optional<OsVersion> osVersionNumbers() {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    unsigned parts[3] = {0, 0, 0};
    const char* p = u.release;
    // Reads up to three numbers and stops at the first other character: 6.8.0-45-generic gives 6,
    // 8, 0, and 6.1-rc2 gives 6, 1, 0.
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        while (std::isdigit(static_cast<unsigned char>(*p))) parts[i] = parts[i] * 10 + static_cast<unsigned>(*p++ - '0');
        if (*p != '.') break;
        ++p;
    }
    return OsVersion{parts[0], parts[1], parts[2]};
}

// The newline is joined to the text first, so that both go out in one call.
void writeConsoleLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    posix::writeFully(1, line);
}

}  // namespace orsan::platform
