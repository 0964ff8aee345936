#include "options.h"

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace rs {
namespace {

// Gives -1 for anything that is not a hex digit; callers must test for it before they combine two
// digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make a byte, high digit first: "a7" is 10 * 16 + 7 = 167. An odd length fails. Empty
// text succeeds with no bytes, so callers that need a certain size check it themselves.
std::optional<Bytes> hexDecode(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Accepts a decimal number from lo to hi, both included, and writes out only on success. Empty
// text needs its own test because strtoll would read it as 0.
bool parseInt(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // end must have reached the terminator, so "12x" fails. On overflow strtoll returns the
    // nearest long long limit, which is outside the ranges used here and so fails too.
    if (*end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// out is written only after the text has decoded to exactly 32 bytes, which takes 43 characters. A
// bad key leaves an earlier one in place.
bool parseKey(const std::string& text, std::optional<Key32>& out) {
    auto raw = base64UrlDecode(text);
    if (!raw || raw->size() != 32) return false;
    Key32 k;
    std::copy(raw->begin(), raw->end(), k.begin());
    out = k;
    return true;
}

// Splits "ID,FLOW" at the last comma, so an id text may itself hold commas if a flow part, even an
// empty one, follows it. Without a comma the flow is empty. user is changed only once both parts
// are accepted.
bool parseUser(const std::string& text, User& user) {
    std::string id = text, flow;
    if (auto comma = text.rfind(','); comma != std::string::npos) {
        id = text.substr(0, comma);
        flow = text.substr(comma + 1);
    }
    auto uuid = parseUserId(id);
    if (!uuid || (!flow.empty() && flow != kVisionFlow)) return false;
    user.ID = *uuid;
    user.Flow = flow;
    return true;
}

// One setting by its flag name (without the dashes), shared by the command line and the
// JSON file so that both accept exactly the same values.
bool applySetting(const std::string& name, const std::string& value, Options& o,
                  std::string& error) {
    long long n = 0;
    auto bad = [&](const char* what) {
        error = "bad value for --" + name + ": " + what;
        return false;
    };
    if (name == "listen") {
        o.Listen = value;
    } else if (name == "private-key") {
        if (!parseKey(value, o.PrivateKey))
            return bad("want 32 bytes in base64url without padding");
    } else if (name == "short-id") {
        auto id = parseShortId(value);
        if (!id) return bad("want up to 16 hex digits, even count");
        o.ShortIds.push_back(*id);
    } else if (name == "user") {
        User u;
        if (!parseUser(value, u))
            return bad("want a UUID (or a 1-30 character text), optionally ,xtls-rprx-vision");
        o.Users.push_back(u);
    } else if (name == "min-client-version" || name == "max-client-version") {
        auto v = parseVersion(value);
        if (!v) return bad("want x.y.z with parts 0-255");
        if (name[1] == 'i')
            o.MinClientVersion = *v;
        else
            o.MaxClientVersion = *v;
    } else if (name == "max-time-diff") {
        if (!parseInt(value, 0, 1LL << 40, n)) return bad("want milliseconds");
        o.MaxTimeDiffMs = static_cast<std::uint64_t>(n);
    } else if (name == "dest") {
        o.Dest = value;
    } else if (name == "server-name") {
        o.ServerNames.insert(value);
    } else if (name == "cipher") {
        if (value != "TLS_AES_128_GCM_SHA256" && value != "TLS_AES_256_GCM_SHA384" &&
            value != "TLS_CHACHA20_POLY1305_SHA256")
            return bad(
                "want TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 or "
                "TLS_CHACHA20_POLY1305_SHA256");
        o.Cipher = value;
    } else if (name == "key-update") {
        if (value == "off")
            o.SendKeyUpdate = KeyUpdate::Off;
        else if (value == "on")
            o.SendKeyUpdate = KeyUpdate::NotRequested;
        else if (value == "requested")
            o.SendKeyUpdate = KeyUpdate::Requested;
        else
            return bad("want off, on or requested");
    } else if (name == "damage-record") {
        if (value == "none")
            o.DamageRecord = Damage::None;
        else if (value == "corrupt")
            o.DamageRecord = Damage::Corrupt;
        else if (value == "truncate")
            o.DamageRecord = Damage::Truncate;
        else
            return bad("want none, corrupt or truncate");
    } else if (name == "hybrid-share") {
        if (value == "honest")
            o.HybridShareMode = HybridShare::Honest;
        else if (value == "short")
            o.HybridShareMode = HybridShare::Short;
        else if (value == "corrupt")
            o.HybridShareMode = HybridShare::Corrupt;
        else
            return bad("want honest, short or corrupt");
    } else if (name == "split-first-flight") {
        if (!parseInt(value, -1000000, 1000000, n)) return bad("want a byte offset");
        o.SplitFirstFlight = n;
    } else if (name == "alert-at") {
        if (value == "hello")
            o.Alert = AlertAt::Hello;
        else if (value == "handshake")
            o.Alert = AlertAt::Handshake;
        else if (value == "request")
            o.Alert = AlertAt::Request;
        else
            return bad("want hello, handshake or request");
    } else if (name == "mux-fault") {
        if (value == "bad-frame")
            o.Mux = MuxFault::BadFrame;
        else if (value == "close")
            o.Mux = MuxFault::Close;
        else if (value == "silence")
            o.Mux = MuxFault::Silence;
        else if (value == "end")
            o.Mux = MuxFault::EndSession;
        else
            return bad("want bad-frame, close, silence or end");
    } else if (name == "delay") {
        if (!parseInt(value, 0, 3600000, n)) return bad("want milliseconds");
        o.DelayMs = static_cast<int>(n);
    } else if (name == "tickets") {
        if (!parseInt(value, 0, 10, n)) return bad("want 0-10");
        o.Tickets = static_cast<int>(n);
    } else if (name == "certificate-seed") {
        auto raw = hexDecode(value);
        if (!raw || raw->size() != 32) return bad("want 64 hex digits");
        Key32 k;
        std::copy(raw->begin(), raw->end(), k.begin());
        o.CertificateSeed = k;
    } else if (name == "idle") {
        if (!parseInt(value, 1, 86400, n)) return bad("want seconds");
        o.IdleSeconds = static_cast<int>(n);
    } else if (name == "linger") {
        if (!parseInt(value, 0, 3600000, n)) return bad("want milliseconds");
        o.LingerMs = static_cast<int>(n);
    } else {
        error = "unknown setting " + name;
        return false;
    }
    return true;
}

// Each assignment is also the return value, so a match turns the switch on and reports true in one
// step. False means that the name is no switch, and the callers then treat it as a setting or an
// error. A new switch has to be added here, as applySetting does not know them.
bool flagSetting(const std::string& name, Options& o) {
    if (name == "plain-certificate") return o.PlainCertificate = true;
    if (name == "x25519-only") return o.X25519Only = true;
    if (name == "empty-record-after-finished") return o.EmptyRecordAfterFinished = true;
    if (name == "silent-after-hello") return o.SilentAfterHello = true;
    if (name == "close-after-request") return o.CloseAfterRequest = true;
    if (name == "oversized-record") return o.OversizedRecord = true;
    if (name == "garbage-after-server-hello") return o.GarbageAfterServerHello = true;
    if (name == "bad-response-version") return o.BadResponseVersion = true;
    if (name == "verbose" || name == "v") return o.Verbose = true;
    if (name == "genkey") return o.GenerateKey = true;
    if (name == "help" || name == "h") return o.Help = true;
    return false;
}

// JSON keys in camel case map onto the flag names: "privateKey" -> private-key.
std::string flagName(const std::string& key) {
    // Each capital becomes a dash and its small letter: "maxTimeDiff" gives "max-time-diff" and
    // "x25519Only" gives "x25519-only". Keys already written with dashes pass through unchanged.
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// Applies the file's settings on top of what o already holds. Keys go through the same checks as
// flags, but messages about an unknown switch or a wrong JSON type quote the key as written in the
// file.
bool loadConfig(const std::string& path, Options& o, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    if (!doc.is_object()) {
        error = path + ": want a JSON object";
        return false;
    }
    for (auto& [key, value] : doc.items()) {
        std::string name = flagName(key);
        // Plural keys hold lists of what the singular flag takes; the short names of the
        // protocol notes are accepted too.
        if (name == "short-ids" || name == "users" || name == "server-names") name.pop_back();
        if (name == "clients") name = "user";
        // "min-client-ver" plus "sion" makes "min-client-version", the name applySetting knows.
        if (name == "min-client-ver" || name == "max-client-ver") name += "sion";
        // A single value is handled as a list of one, so "shortIds": "ab" and "shortIds": ["ab"]
        // mean the same. An empty array applies nothing.
        std::vector<nlohmann::json> items;
        if (value.is_array())
            items.assign(value.begin(), value.end());
        else
            items.push_back(value);
        for (auto& item : items) {
            if (item.is_boolean()) {
                // true acts like the bare flag on the command line. false changes nothing, so it
                // cannot clear a switch that was set earlier.
                if (item.get<bool>() && !flagSetting(name, o)) {
                    error = path + ": unknown setting " + key;
                    return false;
                }
                continue;
            }
            std::string text;
            if (item.is_string())
                text = item.get<std::string>();
            else if (item.is_number_integer())
                text = std::to_string(item.get<long long>());
            else if (item.is_object() && name == "user") {
                // Rebuilds the "ID,FLOW" text of the command line so that parseUser does all the
                // checking. A missing id becomes empty text, which parseUserId refuses.
                text = item.value("id", "");
                std::string flow = item.value("flow", "");
                if (!flow.empty()) text += "," + flow;
            } else {
                error = path + ": bad value for " + key;
                return false;
            }
            // A "config" key ends up here as an unknown setting, so one file cannot pull in
            // another.
            if (!applySetting(name, text, o, error)) return false;
        }
    }
    return true;
}

}  // namespace

// Collects 6 bits per character and emits a byte whenever 8 are there. "AQ" is 0 and 16: 12 bits
// holding 16, so the byte is 16 >> 4 = 1 and the 4 bits left are zero. "AR" leaves a 1 in those
// bits and fails, so each byte string has just one accepted spelling. Padding with "=" fails as an
// unknown character, and empty text gives no bytes.
std::optional<Bytes> base64UrlDecode(const std::string& text) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // Old bits may fall off the top of acc; at most the lowest 12 are still in use.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Leftover bits must be zero, and a lone 6-bit group cannot encode a byte.
    if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// The reverse of base64UrlDecode, without padding. The byte 1 gives 8 bits: the upper six are 0,
// "A", and the two left over are 01, which the last step widens to 010000 = 16, "Q". A 32-byte key
// comes out as 43 characters.
std::string base64UrlEncode(const std::uint8_t* data, std::size_t size) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += abc[(acc >> bits) & 63];
        }
    }
    // Fills the last group with zero bits on the right, which is what the decoder insists on.
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
}

// Shorter ids are filled with zero bytes on the right: "ab" becomes ab followed by seven zero
// bytes, and so does "ab00". Empty text gives eight zero bytes. The length test comes first
// because 16 digits are all that fit into the array.
std::optional<ShortId> parseShortId(const std::string& text) {
    if (text.size() > 16) return std::nullopt;
    auto raw = hexDecode(text);
    if (!raw) return std::nullopt;
    ShortId id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    return id;
}

// The length alone picks the form: 32 to 36 characters must be a UUID, and 1 to 30 are hashed into
// one. A mistyped UUID of 32 or more characters therefore fails and is not taken as a password,
// but one cut down to 30 characters would be hashed.
std::optional<Uuid> parseUserId(const std::string& text) {
    Uuid id{};
    if (text.size() >= 32 && text.size() <= 36) {
        // Five groups of 8-4-4-4-12 hex digits; a dash before a group is optional.
        static const int groups[] = {8, 4, 4, 4, 12};
        std::size_t pos = 0, out = 0;
        for (int g = 0; g < 5; ++g) {
            if (g > 0 && pos < text.size() && text[pos] == '-') ++pos;
            for (int i = 0; i < groups[g]; i += 2) {
                // Makes sure that two characters are left, since optional dashes mean the total
                // length does not prove it.
                if (pos + 1 >= text.size()) return std::nullopt;
                int hi = hexDigit(text[pos]), lo = hexDigit(text[pos + 1]);
                if (hi < 0 || lo < 0) return std::nullopt;
                id[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
                pos += 2;
            }
        }
        // Anything after the fifth group, such as a trailing dash, makes the id invalid.
        if (pos != text.size()) return std::nullopt;
        return id;
    }
    // A length of 31 fits neither form and is refused, as is anything above 36.
    if (text.empty() || text.size() > 30) return std::nullopt;
    // A short text is a password mapped to a name-based UUID in the all-zero namespace.
    std::string input(16, '\0');
    input += text;
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // SHA-1 yields 20 bytes, of which a UUID keeps the first 16.
    std::copy(digest, digest + 16, id.begin());
    // The high half of byte 6 becomes version 5, and the top two bits of byte 8 become the
    // standard variant: 0xab turns into 0x5b, and 0xff into 0xbf. A client must set the same bits
    // to arrive at the same id.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

// Packs x.y.z into one number with a byte for each part, so plain integer comparison orders
// versions. "26.3.27" gives 26 * 65536 + 3 * 256 + 27 = 1704731.
std::optional<std::uint32_t> parseVersion(const std::string& text) {
    std::uint32_t v = 0;
    std::istringstream in(text);
    std::string part;
    int parts = 0;
    while (std::getline(in, part, '.')) {
        long long n = 0;
        // The limit of 255 keeps a part from spilling into the byte of the one before it. An empty
        // part, as in "1..2", fails here too.
        if (!parseInt(part, 0, 255, n)) return std::nullopt;
        v = (v << 8) | static_cast<std::uint32_t>(n);
        ++parts;
    }
    // Short forms such as "26.3" are refused, not filled with zeros; they would otherwise pack
    // into the wrong bytes.
    if (parts != 3) return std::nullopt;
    return v;
}

// Undoes the packing of parseVersion: 1704731 gives "26.3.27".
std::string versionText(std::uint32_t v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 255) + "." +
           std::to_string(v & 255);
}

// Writes two small hex digits per byte, high half first, so leading zeros are kept: 5 becomes
// "05".
std::string hexText(const std::uint8_t* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Reads a value either after "=" or from the next argument. Options are applied as they are met,
// so a --config file overrides single values given before it and is overridden by those after it.
bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-", 0) != 0) {
            error = "unexpected argument " + arg;
            return false;
        }
        // One dash or two make no difference: "-listen" and "--listen" both give "listen".
        std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1), value;
        bool hasValue = false;
        // Only the first "=" splits, so a value may contain more of them. "--short-id=" counts as
        // having a value, the empty one.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        // Switches are tried only without "=", so "--verbose=1" goes on to applySetting and fails
        // as an unknown setting.
        if (!hasValue && flagSetting(name, o)) continue;
        if (!hasValue) {
            // The name has not been checked yet, so an unknown one at the end of argv gets this
            // message as well.
            if (i + 1 >= argc) {
                error = "--" + name + " needs a value";
                return false;
            }
            // Taken whatever it looks like, even with a leading dash, so "--split-first-flight
            // -40" works.
            value = argv[++i];
        }
        if (name == "config") {
            if (!loadConfig(value, o, error)) return false;
            continue;
        }
        if (!applySetting(name, value, o, error)) return false;
    }
    return true;
}

// Kept apart from parsing because --help and --genkey work without these settings, and because a
// required one may come from any flag or file. Only the first problem found is reported.
bool checkOptions(const Options& o, std::string& error) {
    if (!o.PrivateKey) {
        error = "--private-key is required";
    } else if (o.Users.empty()) {
        error = "at least one --user is required";
    } else if (o.ShortIds.empty()) {
        error = "at least one --short-id is required (\"\" admits the all-zero id)";
    } else if (o.Dest.empty()) {
        error = "--dest is required";
    } else if (o.SendKeyUpdate != KeyUpdate::Off &&
               (o.EmptyRecordAfterFinished || o.Alert == AlertAt::Request)) {
        // Our own records are numbered among OpenSSL's under one key.
        error = "--key-update does not go with records of our own";
    } else {
        return true;
    }
    return false;
}

// The defaults named in this text are copies of the initialisers in Options, so a change to one
// needs the same change in the other.
std::string usageText() {
    return R"(Usage: reality-server [flags]   or   reality-server --genkey

A VLESS server behind REALITY, for tests. TLS 1.3 is OpenSSL's; the REALITY parts (session
id check, temporary certificate) are done around it. Clients that do not authenticate are
forwarded byte for byte to the --dest site.

On start the server prints the port it listens on as the first line of stdout.

  --listen HOST:PORT          address to listen on (default 127.0.0.1:0, port 0 = any free port)
  --private-key KEY           server X25519 private key, base64url without padding (required)
  --short-id HEX              accepted short id, up to 16 hex digits; repeatable; "" admits 00*8
  --user ID[,FLOW]            accepted user: UUID, or a 1-30 character text mapped to one;
                              FLOW is empty or xtls-rprx-vision; repeatable
  --min-client-version X.Y.Z  lowest client version accepted (default 26.3.27; 0.0.0 = any)
  --max-client-version X.Y.Z  highest client version accepted (default: no limit)
  --max-time-diff MS          largest accepted clock difference in ms (default 0 = unchecked)
  --dest HOST:PORT            site that unauthenticated clients are forwarded to (required)
  --server-name NAME          accepted SNI, exact match; repeatable (default: any, even none)
  --cipher SUITE              preferred suite: TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384
                              or TLS_CHACHA20_POLY1305_SHA256 (default: the client's order)
  --x25519-only               key exchange X25519 alone (default: X25519MLKEM768 when the
                              client offers it, else X25519)
  --config FILE               JSON object with the same settings in camel case, for example
                              {"privateKey": "...", "shortIds": ["", "ab"], "users": [{"id":
                              "...", "flow": ""}], "dest": "127.0.0.1:8443", "verbose": true};
                              also "clients", "minClientVer", "maxClientVer"
  --idle SECONDS              close relays idle for this long (default 300)
  --linger MS                 after one direction ends, how long the other may stay idle (1000)
  -v, --verbose               log to stderr

Misbehaviour for tests:
  --plain-certificate         send an ordinary self-signed Ed25519 certificate (no REALITY HMAC)
  --key-update on|requested   send a KeyUpdate right after the handshake (requested: ask the
                              client to update its keys as well)
  --damage-record corrupt|truncate
                              flip a byte of the first application data record, or send only
                              half of it and close
  --hybrid-share short|corrupt
                              an X25519MLKEM768 server share one byte short, or one whose
                              ML-KEM ciphertext has a flipped bit (the client gets another key)
  --split-first-flight N      send the first flight (ServerHello to Finished, and what follows
                              it) as its first N bytes, a 300 ms pause, then the rest; a
                              negative N counts from the end
  --empty-record-after-finished
                              an empty application data record (padded to 222 bytes) right
                              after Finished, in the first flight, as when the site had a
                              ticket ready; OpenSSL's later records are numbered after it
  --silent-after-hello        read the ClientHello, then say nothing until the client goes
  --close-after-request       read the VLESS request, then close the TCP connection
  --alert-at hello|handshake|request
                              a fatal alert instead of the ServerHello (plain, 40), instead of
                              EncryptedExtensions (handshake key, 40), or after the request
                              (application key, 80); then silence until the client goes
  --oversized-record          after the request, the header of a 16641-byte record (2^14+257)
                              and part of its body, then silence
  --garbage-after-server-hello
                              the ServerHello, then plain "GET / HTTP/1.1" text, then silence
  --bad-response-version      the VLESS response header of TCP without Vision says version 1
  --mux-fault bad-frame|close|silence|end
                              on a mux connection, in place of each UDP reply: a frame with
                              metadata 3 bytes long, the reply and then the end of the
                              connection, nothing, or an End frame for the reply's session
  --delay MS                  wait this long after the ClientHello before answering
  --tickets N                 send N NewSessionTickets after the handshake (default 0)
  --certificate-seed HEX      fixed Ed25519 seed (32 bytes) for the temporary certificate

  --genkey                    print a fresh key pair as "private-key KEY" and "public-key KEY"
  -h, --help                  this text
)";
}

}  // namespace rs
