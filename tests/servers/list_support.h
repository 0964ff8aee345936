#pragma once
#include <string>
#include <string_view>

#include "base/base64.h"
#include "listsign.h"
#include "orsan/test_list_key.h"
#include "servers/list.h"

namespace orsan::test {

// A server entry that verifyList keeps.
inline server usableServer(std::string id, std::string address = "192.0.2.7") {
    return server{id, "name " + id, "direct", std::move(address), 443, "sni.test", "pbk-" + id, "sid", ""};
}

// The envelope of listJson signed with the test build's list key.
inline std::string signWithTestKey(std::string_view listJson) {
    return *listsign::signList(*base64Decode(listPrivateKey), listJson);
}

inline std::string signWithTestKey(const serverList& list) { return signWithTestKey(encodeServerList(list)); }

}  // namespace orsan::test
