#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "servers/server_list.h"

namespace orsan {

// The proxy engine's configuration document for one connect attempt. The list must hold
// at least one server.
std::string engineConfig(const std::string& userID, int proxyPort, const serverList& list,
                         const std::string& logPath);

// Takes out of the list, in list order, every entry that our engine would refuse in the
// document for this user id (a second entry with the same tag, a port outside 1..65535,
// an unknown flow, a public key that is not 32 bytes of base64url or is a low-order point,
// a short id that is not up to 8 bytes of hex, a user id it cannot read), so that one bad
// entry of a signed list does not fail every connect.
std::vector<leftOutServer> leaveOutRefused(const std::string& userID, serverList& list);

// Q: a quoted text that is a JSON string for every input (control and other invisible
// characters escaped as \uXXXX), identical to the plain quoted form for printable text.
std::string quoteQ(std::string_view text);

// J: the standard JSON string encoding.
std::string quoteJ(std::string_view text);

}  // namespace orsan
