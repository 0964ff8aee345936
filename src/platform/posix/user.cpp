#include "platform/user.h"

#include <unistd.h>

#include <string>

namespace orsan::platform {

std::string currentUserSid() {
    // The form of a local account's identifier, with the user id as its last number.
    return "S-1-5-21-0-0-0-" + std::to_string(::getuid());
}

}  // namespace orsan::platform
