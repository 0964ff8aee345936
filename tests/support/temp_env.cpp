/*
 * Changes process-wide state, the environment and the working directory, and restores it on
 * destruction. Objects that touch the same state must therefore end in reverse order of creation.
 */
#include "support/temp_env.h"

#include <cstdlib>
#include <random>

namespace orsan::test {

namespace {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // _putenv_s removes the variable when the value is empty; the other branch matches that with
    // unsetenv.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value && !value->empty())
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

TempAppData::TempAppData() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("orsan-test-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    appData_.emplace("APPDATA", root_.string());
}

TempAppData::~TempAppData() {
    appData_.reset();
    // Windows refuses to remove a current directory, so leave it first.
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

}  // namespace orsan::test
