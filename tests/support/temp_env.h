#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orsan::test {

// Sets an environment variable for the life of the object (empty text unsets it).
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder that serves as APPDATA (so the data directory is inside it) and as the
// working directory, removed afterwards.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path cwd() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path oldCwd_;
    std::optional<ScopedEnv> appData_;
};

}  // namespace orsan::test
