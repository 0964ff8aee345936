#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace orsan {

// "device.json": {"id":..., "registered":...}.
struct deviceState {
    std::string ID;
    bool Registered = false;
};

// A random RFC 4122 version 4 UUID in its 36-character lower-case form.
std::string newUUID();

// The device id, whether it is registered, and whether the identity was created by this
// call (isNew). Only a missing or damaged file (not JSON of that shape, an id that is not a
// UUID, longer than 4 KiB) is replaced by a new identity. A file that is there but cannot
// be read, even after a few tries within the call, gives an empty id and stays as it is.
std::tuple<std::string, bool, bool> loadDevice();

// Replaces "device.json" whole (see platform::replaceFile), compact, without a final line
// break; failures are ignored.
void saveDevice(const std::string& id, bool registered);

// Registers the id at registerURLs ("register" of the design; the name is a C++ keyword).
// True when an endpoint answered 200 with {"ok":true}; a 403 stops at once.
bool registerDevice(const std::string& id);
bool registerDeviceAt(const std::string& id, const std::vector<std::string>& urls,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The user id for a connect attempt: the device id when it is registered (re-registering
// in the background) or registers now; otherwise fallbackID, or the device id itself when
// no fallback id is configured. While "device.json" cannot be read: fallbackID, and without
// one the error deviceTexts::noUserID naming the file.
Result<std::string> keyForConnect();
Result<std::string> keyForConnectWith(const std::vector<std::string>& urls, std::string_view fallbackID,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::vector<std::string> registerURLs();

}  // namespace orsan
