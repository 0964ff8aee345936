#include "device/identity.h"

#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "orsan/settings.h"
#include "platform/crypto.h"
#include "platform/datadir.h"
#include "platform/files.h"
#include "platform/http.h"
#include "device/texts.h"
#include "servers/list.h"
#include "winsys/system.h"

namespace orsan {

namespace {

constexpr int deviceBits = 384;
// The file holds some 60 bytes; anything much longer is not ours.
constexpr std::size_t maxDeviceBytes = 4096;
// A file that is there but cannot be read (a scanner or a backup holding it) is tried again
// for a moment before the call gives up.
constexpr int readTries = 5;
constexpr auto readPause = std::chrono::milliseconds(100);

std::string devicePath() { return dataFile("device.json"); }

std::string hex(const unsigned char* bytes, int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string registrationBody(const std::string& id) {
    nlohmann::ordered_json j;
    j["android"] = "Windows " + osVersion();
    j["app"] = "win-" + std::string(settings::programVersion);
    j["id"] = id;
    j["model"] = "Windows PC";
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool answerOK(const std::string& body) {
    auto v = json::parseFirst(body);
    if (!v) return false;
    bool ok = false;
    if (json::ObjectReader(*v).boolean("ok", ok).error()) return false;
    return ok;
}

// 8-4-4-4-12 hexadecimal digits: the only form the servers know a user by.
bool isUUID(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hexDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hexDigit) return false;
    }
    return true;
}

std::optional<deviceState> parseDevice(const std::string& text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    deviceState state;
    if (json::ObjectReader(*v).text("id", state.ID).boolean("registered", state.Registered).error()) return std::nullopt;
    if (!isUUID(state.ID)) return std::nullopt;
    return state;
}

}  // namespace

std::string newUUID() {
    unsigned char b[16];
    platform::secureRandom(b, sizeof(b));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return hex(b, 4) + "-" + hex(b + 4, 2) + "-" + hex(b + 6, 2) + "-" + hex(b + 8, 2) + "-" + hex(b + 10, 6);
}

std::tuple<std::string, bool, bool> loadDevice() {
    const std::string path = devicePath();
    platform::fileContent file = platform::readFileAtMost(path, maxDeviceBytes);
    for (int i = 1; i < readTries && file.state == platform::fileState::unreadable; ++i) {
        std::this_thread::sleep_for(readPause);
        file = platform::readFileAtMost(path, maxDeviceBytes);
    }
    // The identity is still in there: a new one would cost the registration for good.
    if (file.state == platform::fileState::unreadable) return {"", false, false};
    if (file.state == platform::fileState::ok) {
        if (auto state = parseDevice(file.data)) return {state->ID, state->Registered, false};
    }
    std::string id = newUUID();
    saveDevice(id, false);
    return {id, false, true};
}

void saveDevice(const std::string& id, bool registered) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["registered"] = registered;
    platform::replaceFile(devicePath(), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                          deviceBits);
}

std::vector<std::string> registerURLs() { return backendURLs("/api/register"); }

bool registerDeviceAt(const std::string& id, const std::vector<std::string>& urls, std::chrono::milliseconds timeout) {
    const std::string body = registrationBody(id);
    platform::HttpClient client({.timeout = timeout, .proxy = "", .keepAlive = true});
    for (const std::string& url : urls) {
        auto answer = client.post(url, "application/json", body, 65536);
        if (!answer) continue;
        if (answer->status == 200 && answerOK(answer->body)) return true;
        if (answer->status == 403) return false;
    }
    return false;
}

bool registerDevice(const std::string& id) { return registerDeviceAt(id, registerURLs()); }

Result<std::string> keyForConnectWith(const std::vector<std::string>& urls, std::string_view fallbackID,
                                      std::chrono::milliseconds timeout) {
    auto [id, registered, isNew] = loadDevice();
    // The file is there but cannot be read: this attempt goes without the device's id, and
    // the next one reads it again.
    if (id.empty()) {
        if (fallbackID.empty()) return Error(sformat(deviceTexts::noUserID, devicePath()));
        return std::string(fallbackID);
    }
    if (registered) {
        startTask([id, urls, timeout] { registerDeviceAt(id, urls, timeout); });
        return id;
    }
    if (registerDeviceAt(id, urls, timeout)) {
        saveDevice(id, true);
        return id;
    }
    // Without a configured fallback the device's own id is the best try: the servers may
    // know it even though this registration did not get through.
    return fallbackID.empty() ? id : std::string(fallbackID);
}

Result<std::string> keyForConnect() { return keyForConnectWith(registerURLs(), settings::fallbackID); }

}  // namespace orsan
