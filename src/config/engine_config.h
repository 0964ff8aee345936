#pragma once
#include <string>
#include <string_view>

#include "servers/server_list.h"

namespace orsan {

// The proxy engine's configuration document for one connect attempt. The list must hold
// at least one server.
std::string engineConfig(const std::string& userID, int proxyPort, const serverList& list,
                         const std::string& logPath);

// Q: a quoted text that is a JSON string for every input (control and other invisible
// characters escaped as \uXXXX), identical to the plain quoted form for printable text.
std::string quoteQ(std::string_view text);

// J: the standard JSON string encoding.
std::string quoteJ(std::string_view text);

}  // namespace orsan
