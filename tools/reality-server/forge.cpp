/*
 * Builds and rewrites TLS 1.3 records with the server's traffic secrets, so that records made here
 * can be mixed with those OpenSSL writes on the same connection. Secrets come in through the key
 * log lines and the suite through its setter; both must be in place before anything is sealed,
 * since sealing derives its key and IV from them each time. Two counters track the application
 * key: one for numbers used on the wire, one for numbers OpenSSL believes it used. Every OpenSSL
 * application record has to pass through the resealing step once and in order, or the counters
 * stop matching the stream.
 */
#include "forge.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

namespace rs {
namespace {

// SHA-384 belongs to 0x1302 alone; the other two TLS 1.3 suites here hash with SHA-256.
const EVP_MD* digest(std::uint16_t suite) { return suite == 0x1302 ? EVP_sha384() : EVP_sha256(); }

const EVP_CIPHER* cipher(std::uint16_t suite) {
    switch (suite) {
        case 0x1302: return EVP_aes_256_gcm();
        case 0x1303: return EVP_chacha20_poly1305();
        default: return EVP_aes_128_gcm();
    }
}

// HKDF-Expand-Label for an output no longer than the hash: a single HMAC block.
std::string expandLabel(std::uint16_t suite, const std::string& secret, const std::string& label, std::size_t length) {
    // The info block is a two-byte length, the length-prefixed label, an empty context and the
    // HKDF block counter 1. For "key" and 16 bytes that gives 00 10, 09, "tls13 key", 00, 01.
    std::string info;
    info += static_cast<char>(length >> 8);
    info += static_cast<char>(length & 0xff);
    const std::string full = "tls13 " + label;
    info += static_cast<char>(full.size());
    info += full;
    info += '\0';
    info += '\1';
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(digest(suite), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(info.data()), info.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), length);
}

// XORs the sequence number, big-endian, into the last eight of the twelve IV bytes. With seq 258
// (0x0102), byte 11 is XORed with 2 and byte 10 with 1; bytes 4 to 9 keep their value, and bytes 0
// to 3 are never touched.
std::string nonceFor(const std::string& iv, std::uint64_t seq) {
    std::string nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<char>(nonce[11 - i] ^ static_cast<char>(seq >> (8 * i)));
    return nonce;
}

// Takes hex digits of either case, two per byte; a last odd character is dropped. Characters are
// not checked, so the input has to be hex already.
std::string unhex(const char* p, std::size_t n) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < n; i += 2) out += static_cast<char>(v(p[i]) << 4 | v(p[i + 1]));
    return out;
}

}  // namespace

// Splits the line at its first two spaces and keeps what follows the second. Lines with fewer
// spaces or another label change nothing, so the callback can pass on every line it gets.
void RecordForge::noteKeyLog(const char* line) {
    const char* space = std::strchr(line, ' ');
    if (!space) return;
    const std::string label(line, space);
    const char* secret = std::strchr(space + 1, ' ');
    if (!secret) return;
    ++secret;
    const std::string value = unhex(secret, std::strlen(secret));
    if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") serverHandshake_ = value;
    if (label == "SERVER_TRAFFIC_SECRET_0") serverApplication_ = value;
}

std::string RecordForge::seal(const std::string& secret, std::uint64_t seq, std::uint8_t type,
                              const std::string& content, std::size_t padding) {
    const std::size_t keyLength = suite_ == 0x1301 ? 16 : 32;
    const std::string key = expandLabel(suite_, secret, "key", keyLength);
    const std::string nonce = nonceFor(expandLabel(suite_, secret, "iv", 12), seq);
    std::string inner = content;
    inner += static_cast<char>(type);
    inner.append(padding, '\0');
    // The length in the header counts the type byte, the padding and the 16-byte tag. A content of
    // 100 bytes without padding gives 117, so the header reads 17 03 03 00 75.
    const std::size_t length = inner.size() + 16;
    std::string rec = {0x17, 0x03, 0x03, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    std::vector<unsigned char> out(inner.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(c, cipher(suite_), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    // The five header bytes go in as associated data, so the header must be final, length
    // included, before encryption starts.
    EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(rec.data()), 5);
    EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    int tail = 0;
    EVP_EncryptFinal_ex(c, out.data() + n, &tail);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + inner.size());
    EVP_CIPHER_CTX_free(c);
    rec.append(reinterpret_cast<char*>(out.data()), out.size());
    return rec;
}

std::string RecordForge::sealHandshake(std::uint8_t type, const std::string& content) {
    return seal(serverHandshake_, handshakeSeq_++, type, content, 0);
}

std::string RecordForge::sealApplication(std::uint8_t type, const std::string& content, std::size_t padding) {
    return seal(serverApplication_, ourSeq_++, type, content, padding);
}

// Suppose one record of ours went out first: ourSeq_ is 1 and theirSeq_ is 0. OpenSSL's first
// record is then opened with number 0 and sealed with number 1, leaving the counters at 2 and 1.
bool RecordForge::reseal(std::string& record) {
    const std::uint64_t seq = theirSeq_++;
    if (ourSeq_ == seq) {  // nothing of ours in between: as it is
        ++ourSeq_;
        return true;
    }
    // The shortest record that can be opened has a header, a tag and one byte of type.
    if (record.size() < 5 + 16 + 1) return false;
    const std::size_t keyLength = suite_ == 0x1301 ? 16 : 32;
    const std::string key = expandLabel(suite_, serverApplication_, "key", keyLength);
    const std::string nonce = nonceFor(expandLabel(suite_, serverApplication_, "iv", 12), seq);
    const std::size_t body = record.size() - 5 - 16;
    std::vector<unsigned char> inner(body);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_DecryptInit_ex(c, cipher(suite_), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(record.data()), 5);
    EVP_DecryptUpdate(c, inner.data(), &n, reinterpret_cast<const unsigned char*>(record.data() + 5),
                      static_cast<int>(body));
    // The tag has to be set before the final call, which is where it is verified; the decrypted
    // bytes are not used until that succeeds.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<char*>(record.data() + record.size() - 16));
    const bool ok = EVP_DecryptFinal_ex(c, inner.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return false;
    // Padding zeros follow the type byte, so the last nonzero byte is the type. A plaintext of
    // zeros alone has no type and is refused.
    std::size_t end = inner.size();
    while (end > 0 && inner[end - 1] == 0) --end;
    if (end == 0) return false;
    const std::uint8_t type = inner[end - 1];
    const std::string content(reinterpret_cast<char*>(inner.data()), end - 1);
    // Any padding OpenSSL added is dropped here, so the new record can be shorter than the old
    // one.
    record = seal(serverApplication_, ourSeq_++, type, content, 0);
    return true;
}

}  // namespace rs
