#include "engine/supervisor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "engine/protocol.h"
#include "engine/texts.h"
#include "platform/log.h"
#include "platform/program_copy.h"

namespace orsan {

namespace {

// Holds the one answer line; putting it never waits.
class AnswerSlot {
public:
    void put(std::string line) {
        {
            std::lock_guard lock(mu_);
            line_ = std::move(line);
        }
        cv_.notify_all();
    }
    std::optional<std::string> take(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return line_.has_value(); });
        return line_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> line_;
};

// Everything up to and including the first line feed, or up to the end of the output.
std::string readAnswer(platform::PipeReader& out) {
    std::string line;
    char c;
    while (out.read(&c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

}  // namespace

void engine::stop() {
    if (in) in->close();
    if (done.waitFor(limits.exitWait)) return;
    cmd->kill();
    if (!done.waitFor(limits.killWait)) logf(texts::engineNotEnded);
}

bool sendLine(const std::shared_ptr<engine>& e, const std::string& line) {
    if (!e->in) return false;
    struct Outcome {
        Signal written;
        std::atomic<bool> ok{false};
    };
    auto outcome = std::make_shared<Outcome>();
    // The write returns once the child has taken the line or has been killed.
    startTask([e, outcome, line] {
        outcome->ok = e->in->write(line);
        outcome->written.fire();
    });
    if (outcome->written.waitFor(e->limits.writeWait)) return outcome->ok;
    logf(texts::engineNotReading);
    e->cmd->kill();
    return false;
}

Result<std::shared_ptr<engine>> startEngine(const std::string& config, std::uint32_t interfaceIndex,
                                            const EngineOptions& options) {
    // This program, from its copy that only administrators can change: held unchanged
    // until the child's image is mapped.
    std::optional<platform::ProgramCopy> self;
    std::string program = options.program;
    if (program.empty()) {
        auto copy = platform::ProgramCopy::make();
        if (!copy) return copy.error();
        self = std::move(copy.value());
        program = self->path();
    }
    platform::ChildSpec spec;
    spec.program = program;
    spec.args = options.args;
    spec.input = platform::ChildInput::pipe;
    spec.output = platform::ChildOutput::pipe;
    platform::ChildStartStage failedAt;
    auto child = platform::Child::start(spec, &failedAt);
    if (!child) {
        if (failedAt == platform::ChildStartStage::pipes) return child.error();
        return Error(sformat(texts::engineNotStarted, child.error()));
    }

    auto e = std::make_shared<engine>();
    e->cmd = std::move(child.value());
    e->in = e->cmd->input();
    e->limits = options.limits;
    auto slot = std::make_shared<AnswerSlot>();

    startTask([e, slot] {
        slot->put(std::string(trimSpace(readAnswer(*e->cmd->output()))));
        e->cmd->wait();
        e->done.fire();
    });

    // The line can be larger than the pipe's buffer, and a child that never reads would
    // block the write: it goes from a task of its own, so the limit runs from here. The
    // write returns once stop has killed the child.
    startTask([e, line = encodeStartLine(engineStart{config, interfaceIndex})] { e->in->write(line); });

    auto line = slot->take(options.answerLimit);
    if (!line) {
        e->stop();
        return Error(std::string(texts::engineNoAnswer));
    }
    Failure failure = interpretAnswer(*line);
    if (!failure) return e;
    e->stop();
    return *failure;
}

}  // namespace orsan
