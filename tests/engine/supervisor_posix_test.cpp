#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/supervisor.h"

namespace orsan {
namespace {

// Out of descriptors, the pipes cannot be made: the system's reason comes up alone,
// without the start failure's text around it.
TEST(SupervisorPosix, PipeFailureComesUpUnchanged) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        // Every descriptor number below the limit is taken: no new one fits.
        rlimit lim{static_cast<rlim_t>(report[1] + 1), static_cast<rlim_t>(report[1] + 1)};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        while (::dup(report[1]) >= 0) {
        }
        EngineOptions o;
        o.program = "/bin/true";
        auto r = startEngine("{}", 1, o);
        std::string text = r.ok() ? "started" : r.error().text();
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, std::strerror(EMFILE));
}

}  // namespace
}  // namespace orsan
