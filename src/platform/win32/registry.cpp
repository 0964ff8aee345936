/*
 * Reads and writes registry values under the current user's hive, with UTF-8 on the caller's side
 * and UTF-16 on the system's. UserKey::open yields an object that owns one key handle, and the
 * get, set and remove methods work through that handle until the destructor closes it. Failures
 * come back as an empty optional or false, without the system's error code. createUserKey leaves
 * no handle open, so a key it made still has to be opened before use.
 */
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <utility>

#include "base/text.h"
#include "platform/win32/util.h"

namespace orsan::platform {

namespace {

using win32::wide;

// Takes the length explicitly, so a zero inside the text does not cut it short.
std::string narrow(const wchar_t* text, size_t n) {
    return utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), n));
}

HKEY key(void* handle) { return static_cast<HKEY>(handle); }

bool setText(void* handle, const std::string& name, const std::string& value, DWORD type) {
    std::wstring w = wide(value);
    // The size is in bytes and counts the terminating zero: "ab" gives (2 + 1) * 2 = 6.
    DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key(handle), wide(name).c_str(), 0, type,
                          reinterpret_cast<const BYTE*>(w.c_str()), bytes) == ERROR_SUCCESS;
}

}  // namespace

// Takes ownership of the handle.
UserKey::UserKey(void* handle, std::string subkey, std::uint32_t access)
    : handle_(handle), subkey_(std::move(subkey)), access_(access) {}

// The source is left with a null handle, so its destructor closes nothing and the key is closed
// once.
UserKey::UserKey(UserKey&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      subkey_(std::move(other.subkey_)),
      access_(other.access_) {}

UserKey& UserKey::operator=(UserKey&& other) noexcept {
    // Without this test a self-move would close the key and then keep the dead handle.
    if (this != &other) {
        if (handle_) RegCloseKey(key(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        subkey_ = std::move(other.subkey_);
        access_ = other.access_;
    }
    return *this;
}

UserKey::~UserKey() {
    if (handle_) RegCloseKey(key(handle_));
}

std::optional<UserKey> UserKey::open(const std::string& subkey, std::uint32_t access) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, access, &h) != ERROR_SUCCESS)
        return std::nullopt;
    return UserKey(h, subkey, access);
}

std::optional<RegValue> UserKey::get(const std::string& name) const {
    std::wstring wname = wide(name);
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks for the type and size only. If the value grows before the second one,
    // that call fails and the result is empty.
    if (RegQueryValueExW(key(handle_), wname.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::string data(size, '\0');
    if (RegQueryValueExW(key(handle_), wname.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second call reports what it really wrote, which may be less than was asked for.
    data.resize(size);
    RegValue out;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        out.type = type == REG_SZ ? RegType::string : RegType::expandString;
        // An odd byte count rounds down, so the copy below stays within data.
        std::wstring w(data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
        // Stored strings may or may not carry their terminating zeros.
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        out.text = narrow(w.data(), w.size());
    } else if (type == REG_DWORD && data.size() == sizeof(DWORD)) {
        out.type = RegType::dword;
        std::memcpy(&out.number, data.data(), sizeof(DWORD));
    }
    // Other types, and a REG_DWORD of the wrong size, still return a value, with its fields as
    // RegValue initialises them.
    return out;
}

bool UserKey::setString(const std::string& name, const std::string& value) {
    return setText(handle_, name, value, REG_SZ);
}

bool UserKey::setExpandString(const std::string& name, const std::string& value) {
    return setText(handle_, name, value, REG_EXPAND_SZ);
}

bool UserKey::setDword(const std::string& name, std::uint32_t value) {
    DWORD v = value;
    return RegSetValueExW(key(handle_), wide(name).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&v), sizeof v) == ERROR_SUCCESS;
}

// Also false when there is no such value.
bool UserKey::remove(const std::string& name) {
    return RegDeleteValueW(key(handle_), wide(name).c_str()) == ERROR_SUCCESS;
}

bool createUserKey(const std::string& subkey) {
    HKEY h = nullptr;
    // Opens the key if it already exists, so calling this again succeeds too.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(subkey).c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                        &h, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

}  // namespace orsan::platform
