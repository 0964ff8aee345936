#pragma once
#include <cstdint>
#include <utility>

namespace orsan::platform {

// An open file or folder of the system, owned: a descriptor (POSIX) or a HANDLE (Windows)
// as an integer, -1 for none. Moving hands it on; the last holder closes it.
class OsHandle {
public:
    OsHandle() = default;
    explicit OsHandle(std::intptr_t value) : value_(value) {}
    OsHandle(OsHandle&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
    OsHandle& operator=(OsHandle&& other) noexcept {
        if (this != &other) {
            close();
            value_ = std::exchange(other.value_, -1);
        }
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { close(); }

    std::intptr_t get() const { return value_; }
    bool isOpen() const { return value_ != -1; }
    void close();

private:
    std::intptr_t value_ = -1;
};

}  // namespace orsan::platform
