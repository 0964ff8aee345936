/*
 * Keeps registry-like keys and typed values in a JSON file. A UserKey holds just its key name and
 * access bits, no contents, so each read sees what was last saved. Operations take one mutex, load
 * the whole store, look up or change an entry and, after a change, write it all back. A key must
 * be made with createUserKey before it can be opened or given values.
 */
#include "platform/registry.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/datadir.h"
#include "platform/files.h"

// The store: one JSON file, {"<key>": {"<value>": {"type": "sz"|"expand_sz"|"dword"|
// "other", "data": ...}}}, read and written whole on every operation.
namespace orsan::platform {

namespace {

using nlohmann::json;

// Held from load to save, so that two threads can't each load the same state and lose one of the
// changes. It isn't recursive: setValue takes it itself and must not be called with it held.
std::mutex storeMu;

std::string storePath() { return dataFile("registry.json"); }

// A file that can't be read, doesn't parse or holds something other than an object counts as an
// empty store, so callers can index the result as an object.
json load() {
    std::optional<std::string> text = readWholeFile(storePath());
    if (!text) return json::object();
    try {
        json j = json::parse(*text);
        if (j.is_object()) return j;
    } catch (const json::exception&) {
    }
    return json::object();
}

bool save(const json& j) { return writeWholeFile(storePath(), j.dump(), 384); }

// Types without a name of their own are stored as "other", which get reads back as a default
// RegValue.
const char* typeName(RegType t) {
    switch (t) {
        case RegType::string: return "sz";
        case RegType::expandString: return "expand_sz";
        case RegType::dword: return "dword";
        default: return "other";
    }
}

bool setValue(const std::string& key, const std::string& name, RegType type, json data) {
    std::lock_guard lock(storeMu);
    json j = load();
    // Checked first because operator[] would insert a missing key; a value is never added to a key
    // that wasn't created.
    if (!j.contains(key) || !j[key].is_object()) return false;
    // Replaces the whole entry, so the type may change with the data: setDword with 5 over an old
    // string leaves {"type": "dword", "data": 5}.
    j[key][name] = json{{"type", typeName(type)}, {"data", std::move(data)}};
    return save(j);
}

}  // namespace

UserKey::UserKey(void* handle, std::string subkey, std::uint32_t access)
    : handle_(handle), subkey_(std::move(subkey)), access_(access) {}

UserKey::UserKey(UserKey&& other) noexcept = default;
UserKey& UserKey::operator=(UserKey&& other) noexcept = default;
UserKey::~UserKey() = default;

// The access bits are only remembered here; get, remove and the setters test them at each call.
std::optional<UserKey> UserKey::open(const std::string& subkey, std::uint32_t access) {
    std::lock_guard lock(storeMu);
    json j = load();
    if (!j.contains(subkey) || !j[subkey].is_object()) return std::nullopt;
    return UserKey(nullptr, subkey, access);
}

// Returns nullopt when read access, the key or the value is missing. A value that exists but has
// an unknown type or malformed data gives a default RegValue, so callers can tell it from an
// absent one.
std::optional<RegValue> UserKey::get(const std::string& name) const {
    if (!(access_ & regQueryValue)) return std::nullopt;
    std::lock_guard lock(storeMu);
    json j = load();
    if (!j.contains(subkey_) || !j[subkey_].contains(name)) return std::nullopt;
    const json& v = j[subkey_][name];
    try {
        std::string type = v.at("type").get<std::string>();
        RegValue out;
        if (type == "sz" || type == "expand_sz") {
            out.type = type == "sz" ? RegType::string : RegType::expandString;
            out.text = v.at("data").get<std::string>();
        } else if (type == "dword") {
            out.type = RegType::dword;
            out.number = v.at("data").get<std::uint32_t>();
        }
        return out;
    } catch (const json::exception&) {
        return RegValue{};
    }
}

bool UserKey::setString(const std::string& name, const std::string& value) {
    return (access_ & regSetValue) && setValue(subkey_, name, RegType::string, value);
}

bool UserKey::setExpandString(const std::string& name, const std::string& value) {
    return (access_ & regSetValue) && setValue(subkey_, name, RegType::expandString, value);
}

bool UserKey::setDword(const std::string& name, std::uint32_t value) {
    return (access_ & regSetValue) && setValue(subkey_, name, RegType::dword, value);
}

bool UserKey::remove(const std::string& name) {
    if (!(access_ & regSetValue)) return false;
    std::lock_guard lock(storeMu);
    json j = load();
    // Removing a value that isn't there returns false and leaves the file unwritten.
    if (!j.contains(subkey_) || !j[subkey_].contains(name)) return false;
    j[subkey_].erase(name);
    return save(j);
}

bool createUserKey(const std::string& subkey) {
    std::lock_guard lock(storeMu);
    json j = load();
    // An existing key keeps its values and costs no write; an entry that isn't an object is
    // replaced by an empty key.
    if (j.contains(subkey) && j[subkey].is_object()) return true;
    j[subkey] = json::object();
    return save(j);
}

}  // namespace orsan::platform
