#pragma once
#include <cstdint>
#include <optional>
#include <string>

// The current user's registry: HKEY_CURRENT_USER on Windows, a small file in the data
// directory elsewhere. Names and texts are UTF-8.
namespace orsan::platform {

enum class RegType { string, expandString, dword, other };

struct RegValue {
    RegType type = RegType::other;
    std::string text;          // string kinds
    std::uint32_t number = 0;  // dword
};

// Access rights, numbered as the system numbers them.
inline constexpr std::uint32_t regQueryValue = 1;
inline constexpr std::uint32_t regSetValue = 2;

// An open key under the current user's hive. Operations outside the rights the key was
// opened with fail.
class UserKey {
public:
    // None when the key does not exist or cannot be opened with these rights.
    static std::optional<UserKey> open(const std::string& subkey, std::uint32_t access);

    UserKey(UserKey&& other) noexcept;
    UserKey& operator=(UserKey&& other) noexcept;
    UserKey(const UserKey&) = delete;
    UserKey& operator=(const UserKey&) = delete;
    ~UserKey();

    std::optional<RegValue> get(const std::string& name) const;
    bool setString(const std::string& name, const std::string& value);
    bool setExpandString(const std::string& name, const std::string& value);
    bool setDword(const std::string& name, std::uint32_t value);
    // Deleting a value that does not exist fails and changes nothing.
    bool remove(const std::string& name);

private:
    UserKey(void* handle, std::string subkey, std::uint32_t access);
    void* handle_ = nullptr;  // the system key (Windows)
    std::string subkey_;      // the store's key (POSIX)
    std::uint32_t access_ = 0;
};

// Creates the key and its missing parents; true when it exists afterwards.
bool createUserKey(const std::string& subkey);

}  // namespace orsan::platform
