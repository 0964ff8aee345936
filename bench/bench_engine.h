// The engine as a child process of a measuring program: "PROGRAM engine DOCUMENT" loads
// the configuration document, binds its "http" inbound (if any) on a free port and
// runs until its stdin ends. It prints "BASE <KiB>" (resident memory before the engine
// exists) and then "PORT <port>", or "ERR <text>".
#pragma once
#include <memory>
#include <string>

#include "bench_util.h"
#include "proxy/engine.h"

namespace bench {

inline int engineMain(const std::string& doc) {
    using namespace orsan::proxy;
    std::printf("BASE %ld\n", rssKiB(getpid()));
    auto config = loadConfig(doc);
    if (!config) {
        std::printf("ERR %s\n", config.error().text().c_str());
        return 1;
    }
    for (auto& inbound : config->Inbounds)
        if (inbound.Tag == "http") inbound.Port = 0;
    InstanceOptions options;
    options.Threads = static_cast<unsigned>(envLong("BENCH_THREADS", 0));
    auto instance = createInstance(*config, options);
    if (!instance) {
        std::printf("ERR %s\n", instance.error().text().c_str());
        return 1;
    }
    if (auto f = (*instance)->start()) {
        std::printf("ERR %s\n", f->text().c_str());
        (*instance)->close();
        return 1;
    }
    std::printf("PORT %d\n", (*instance)->inboundPort("http").value_or(0));
    std::fflush(stdout);
    waitForStdinEnd();
    (*instance)->close();
    return 0;
}

// An engine child for the document; port() is its HTTP inbound.
class EngineChild {
public:
    EngineChild(const std::string& program, const std::string& doc) {
        child_ = std::make_unique<Child>(std::vector<std::string>{program, "engine", doc});
        std::string line = child_->line();
        if (line.rfind("BASE ", 0) == 0) {
            baseKiB_ = std::stol(line.substr(5));
            line = child_->line();
        }
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("engine: " + line);
        port_ = std::stoi(line.substr(5));
    }
    int pid() const { return child_->pid(); }
    int port() const { return port_; }
    long baseKiB() const { return baseKiB_; }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    long baseKiB_ = 0;
};

}  // namespace bench
