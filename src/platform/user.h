#pragma once
#include <string>

namespace orsan::platform {

// The current user's security identifier as text ("S-1-5-21-..."), from the process
// token; empty when the query fails. Outside Windows a stable stand-in made from the
// user id.
std::string currentUserSid();

}  // namespace orsan::platform
