/*
 * Switches the guard by piping scripts to the nft tool. One mutex serialises the changes and
 * protects the flag that records whether this process holds a guard.
 */
#include <unistd.h>

#include <mutex>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "platform/dns_guard.h"
#include "platform/process.h"

namespace orsan::platform {

namespace {

std::mutex mu;
bool installed = false;

// Declaring the table first makes the delete succeed when there is none.
constexpr const char* dropTable = "table inet orsan_dns {}\ndelete table inet orsan_dns\n";

Failure nft(const std::string& script) {
    auto path = systemToolPath("nft");
    if (!path) return path.error();
    // Errors share the output pipe, so nft's own complaint becomes the error text.
    auto child = Child::start({*path, {"-f", "-"}, ChildInput::pipe, ChildOutput::pipeWithErrors});
    if (!child) return child.error();
    (*child)->input()->write(script);
    (*child)->input()->close();
    // Input is closed first so that nft sees the script's end; output is drained before the wait,
    // as a full pipe would block the child.
    std::string output = (*child)->output()->readAll();
    if ((*child)->wait() != 0) return Error(sformat("nft: %s", trimSpace(output)));
    return std::nullopt;
}

}  // namespace

Failure installDnsGuard(std::uint32_t tunnelIfIndex) {
    std::lock_guard lock(mu);
    // The drop and the new table go in one script, so a replacement leaves no gap. Rule order
    // matters: a port 53 packet on interface 7 passes when the index is 7, but on interface 3 it
    // reaches the drop unless its socket has this group.
    Failure err = nft(std::string(dropTable) +
                      sformat("table inet orsan_dns {\n"
                              "  chain output {\n"
                              "    type filter hook output priority filter; policy accept;\n"
                              "    oif lo accept\n"
                              "    oif %d accept\n"
                              "    meta skgid %d accept\n"
                              "    meta l4proto { tcp, udp } th dport 53 drop\n"
                              "  }\n"
                              "}\n",
                              tunnelIfIndex, static_cast<unsigned>(getegid())));
    // One transaction: a failed one left everything as it was.
    if (!err) installed = true;
    return err;
}

void removeDnsGuard() {
    std::lock_guard lock(mu);
    if (!installed) return;
    nft(dropTable);
    installed = false;
}

void removeLeftoverDnsGuard() {
    std::lock_guard lock(mu);
    // Runs whatever the flag says, because the flag knows nothing of earlier processes.
    nft(dropTable);
    installed = false;
}

}  // namespace orsan::platform
