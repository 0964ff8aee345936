#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "proxy/dialer.h"
#include "proxy/dispatcher.h"
#include "proxy/engine.h"
#include "proxy/error_log.h"
#include "proxy/registry.h"
#include "proxy/router.h"
#include "proxy/texts.h"

namespace orsan::proxy {
namespace {

class EngineInstance : public Instance {
public:
    EngineInstance(const Config& config, InstanceOptions options)
        : budget_(options.BufferLimit),
          config_(config),
          log_(config.Log.Error, config.Log.Loglevel),
          policies_(config.Policy),
          dialer_(log_, options.Limits),
          threads_(options.Threads),
          ctx_{loop_, dialer_, log_, policies_, nullptr, nullptr, config_} {
        platform::keepHeapHeadroom();
        if (threads_ == 0) threads_ = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (unsigned i = 1; i < threads_; ++i) more_.push_back(std::make_unique<asio::io_context>(1));
        ctx_.ConnectionExecutor = [this] { return Executor(loop(next_++ % threads_).get_executor()); };
        ctx_.Budget = &budget_;
    }

    ~EngineInstance() override { close(); }

    Failure create() {
        if (log_.enabled(Severity::error) && !platform::appendToFile(log_.path(), "", 384)) {
            return Error(sformat(texts::logNotOpened, log_.path()));
        }
        auto& registry = Registry::global();
        std::vector<std::string> tags;
        for (const auto& c : config_.Outbounds) {
            auto factory = registry.outbound(c.Protocol);
            if (!factory) return Error(sformat(texts::kindMissing, c.Protocol));
            auto made = factory(c, ctx_);
            if (!made) return made.error();
            byTag_[c.Tag] = made->get();
            outbounds_.push_back(std::move(*made));
            tags.push_back(c.Tag);
        }
        if (config_.Observatory && !config_.Observatory->SubjectSelector.empty()) {
            auto factory = registry.observatory();
            if (!factory) return Error(sformat(texts::kindMissing, "observatory"));
            auto made = factory(*config_.Observatory, ctx_);
            if (!made) return made.error();
            observatory_ = std::move(*made);
            ctx_.Watch = observatory_.get();
        }
        std::map<std::string, std::unique_ptr<Balancer>> balancers;
        for (const auto& b : config_.Routing.Balancers) {
            auto factory = registry.strategy(b.Strategy);
            if (!factory) return Error(sformat(texts::kindMissing, b.Strategy));
            auto made = factory(b, ctx_);
            if (!made) return made.error();
            balancers[b.Tag] = std::make_unique<Balancer>(b, tags, std::move(*made));
        }
        router_ = std::make_unique<Router>(config_.Routing, tags.empty() ? std::string() : tags.front(),
                                           std::move(balancers));
        dispatcher_ = std::make_unique<Dispatcher>(*router_, byTag_, policies_, log_, &budget_);
        ctx_.Dispatch = dispatcher_.get();
        for (const auto& c : config_.Inbounds) {
            auto factory = registry.inbound(c.Protocol);
            if (!factory) return Error(sformat(texts::kindMissing, c.Protocol));
            auto made = factory(c, ctx_);
            if (!made) return made.error();
            inbounds_.emplace_back(c.Tag, std::move(*made));
        }
        return {};
    }

    Failure start() override {
        if (started_) return {};
        started_ = true;
        // No worker exists yet, so a failure here is returned directly and leaves no thread to
        // stop. Handlers queued by the parts wait until the loops run.
        for (auto& [tag, inbound] : inbounds_) {
            if (Failure f = inbound->start()) return f;
        }
        for (auto& outbound : outbounds_) {
            if (Failure f = outbound->start()) return f;
        }
        if (observatory_) {
            if (Failure f = observatory_->start()) return f;
        }
        for (unsigned i = 0; i < threads_; ++i) {
            // The guard keeps run() from returning while its loop has nothing to do.
            work_.emplace_back(loop(i).get_executor());
            workers_.emplace_back([this, i] {
                for (;;) {
                    try {
                        // An exception from a handler leaves run(), is logged, and the loop is
                        // entered again, so one failure does not end the thread. A normal return
                        // means the loop was stopped.
                        loop(i).run();
                        return;
                    } catch (const std::exception& e) {
                        log_.write(Severity::error, 0, e.what());
                    }
                }
            });
        }
        log_.warning(0, texts::started);
        return {};
    }

    // Works on a partly created or unstarted instance too, and a second call does nothing. It must
    // not run on a worker, which would have to join itself.
    void close() override {
        if (closed_) return;
        closed_ = true;
        for (auto& [tag, inbound] : inbounds_) inbound->close();
        if (observatory_) observatory_->close();
        for (auto& outbound : outbounds_) outbound->close();
        work_.clear();
        // Dropping the guards is not enough, as pending operations also keep run() going; stop()
        // makes it return regardless.
        for (unsigned i = 0; i < threads_; ++i) loop(i).stop();
        for (auto& t : workers_) t.join();
        workers_.clear();
        // I/O objects go before the loop; the loop then drops the connections' coroutines.
        inbounds_.clear();
        observatory_.reset();
        // The dispatcher was built on the router and byTag_, so it goes before them, and the raw
        // pointers go before the outbounds that own the objects.
        dispatcher_.reset();
        router_.reset();
        byTag_.clear();
        outbounds_.clear();
    }

    std::optional<std::uint16_t> inboundPort(const std::string& tag) const override {
        for (const auto& [t, inbound] : inbounds_) {
            if (t == tag) return inbound->port();
        }
        return std::nullopt;
    }

private:
    asio::io_context& loop(unsigned i) { return i == 0 ? loop_ : *more_[i - 1]; }

    // One loop per thread: a connection's handlers never hop threads, which would cost a
    // wake-up of another thread for nearly every completed read or write. The first loop
    // goes first: an accept still pending there holds a socket of one of the others.
    // Goes last: connections give their shares back as they go.
    BufferBudget budget_;
    // One loop per thread: a connection's handlers never hop threads, which would cost a
    // wake-up of another thread for nearly every completed read or write. The first loop
    // goes first: an accept still pending there holds a socket of one of the others.
    std::vector<std::unique_ptr<asio::io_context>> more_;
    asio::io_context loop_{1};
    std::atomic<unsigned> next_{0};
    // Members are initialised in the order declared here, and dialer_ and ctx_ take members above
    // them, so they must stay below those.
    Config config_;
    ErrorLog log_;
    Policies policies_;
    Dialer dialer_;
    unsigned threads_;
    EngineContext ctx_;
    std::vector<std::unique_ptr<Outbound>> outbounds_;
    std::map<std::string, Outbound*> byTag_;
    std::unique_ptr<Observatory> observatory_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::vector<std::pair<std::string, std::unique_ptr<Inbound>>> inbounds_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Instance>> createInstance(const Config& config, InstanceOptions options) {
    auto instance = std::make_unique<EngineInstance>(config, options);
    // On failure the half-built instance is destroyed on return, and its destructor runs close().
    if (Failure f = instance->create()) return *f;
    return std::unique_ptr<Instance>(std::move(instance));
}

}  // namespace orsan::proxy
