/*
 * Adds the X25519MLKEM768 key exchange to OpenSSL as a built-in provider, server side only.
 * OpenSSL learns of the group from the capability callback, fetches the key management and KEM
 * tables by the group's name, creates an empty key, sets the client's share on it and then
 * encapsulates to get the server share and the secret. A process-wide switch, set at installation,
 * can make the server share deliberately wrong for testing a client.
 */
#include "hybrid.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/tls1.h>

#include <cstring>

#include "net.h"
#include "proxy/tls/key_share.h"
#include "proxy/tls/mlkem.h"

namespace rs {
namespace {

namespace tls = orsan::tls;

constexpr const char* kProvider = "orsan-hybrid";
// Not const because OSSL_PARAM holds its data as a plain void pointer. The same name stands in the
// group parameters and both algorithm tables; if they differed, OpenSSL would not find the
// implementation for the group.
char kGroupName[] = "X25519MLKEM768";

// Shared by all connections in the process and written only by installHybridGroup, so it should be
// set before handshakes begin.
HybridShare gShare = HybridShare::Honest;

// The peer's key as OpenSSL holds it: the client's 1216-byte share.
struct Key {
    tls::Bytes clientShare;
};

// OpenSSL's dispatch tables store every function as void (*)(void) and cast it back by its id. The
// compiler therefore cannot check signatures: each function must match what its id in the table
// calls for.
template <class F>
void (*fn(F* f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

void* keyNew(void*) { return new Key; }
void keyFree(void* key) { delete static_cast<Key*>(key); }

// A new key has no public part until keySetParams has accepted a share. Selections without the
// public key bit are answered with yes.
int keyHas(const void* key, int selection) {
    if (key == nullptr) return 0;
    if (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) return !static_cast<const Key*>(key)->clientShare.empty();
    return 1;
}

// OpenSSL makes an empty key of the group first, then sets the client's share on it.
int genContext;
// Generation needs no state, but a null context would mean failure, so the address of a dummy
// stands in; genCleanup has nothing to free for the same reason.
void* genInit(void*, int, const OSSL_PARAM*) { return &genContext; }
int genSetParams(void*, const OSSL_PARAM*) { return 1; }
const OSSL_PARAM* genSettable(void*, void*) {
    static const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                        OSSL_PARAM_END};
    return params;
}
// Nothing is generated: the key is handed over empty and OpenSSL owns it until it calls keyFree.
void* gen(void*, OSSL_CALLBACK*, void*) { return new Key; }
void genCleanup(void*) {}

// A share of the wrong length or an encapsulation key with a coefficient of q or more
// makes OpenSSL abort with illegal_parameter.
int keySetParams(void* key, const OSSL_PARAM params[]) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
    // Parameters without an encoded key are no error; the call succeeds and changes nothing.
    if (p == nullptr) return 1;
    const void* data = nullptr;
    std::size_t length = 0;
    if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &length)) return 0;
    const tls::ByteView share(static_cast<const std::uint8_t*>(data), length);
    // The length test comes first and short-circuits, so the encapsulation key is never cut from a
    // share that is too short. The key keeps its previous content when either test fails.
    if (share.size() != tls::hybridClientShareLength ||
        !tls::mlkem::encapsulationKeyValid(share.first(tls::mlkem::encapsulationKeyLength))) {
        logLine("bad X25519MLKEM768 share from the client");
        return 0;
    }
    static_cast<Key*>(key)->clientShare.assign(share.begin(), share.end());
    return 1;
}
const OSSL_PARAM* keySettable(void*) {
    static const OSSL_PARAM params[] = {OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
                                        OSSL_PARAM_END};
    return params;
}

// Each value is set only if OpenSSL asked for it. The bits are those of the client share, 8 * 1216
// = 9728, while the maximum size is that of the server's answer, 1088 bytes of ciphertext and 32
// of X25519.
int keyGetParams(void*, OSSL_PARAM params[]) {
    OSSL_PARAM* p;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, 8 * 1216)) return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, 192)) return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) && !OSSL_PARAM_set_int(p, 1120)) return 0;
    return 1;
}
const OSSL_PARAM* keyGettable(void*) {
    static const OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
                                        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr), OSSL_PARAM_END};
    return params;
}

// Borrows the key from OpenSSL; freeing the context leaves the key alone.
struct KemContext {
    const Key* key = nullptr;
};

void* kemNew(void*) { return new KemContext; }
void kemFree(void* ctx) { delete static_cast<KemContext*>(ctx); }
int encapsulateInit(void* ctx, void* key, const OSSL_PARAM*) {
    static_cast<KemContext*>(ctx)->key = static_cast<const Key*>(key);
    return key != nullptr;
}

// The server share (ciphertext || X25519 public key) and the 64-byte secret; the test
// switches cut the share short or flip a ciphertext bit after the secret is fixed.
int encapsulate(void* ctx, unsigned char* out, std::size_t* outLength, unsigned char* secret,
                std::size_t* secretLength) {
    // The shortened length is used for the size query as well as for the copy, so OpenSSL sends a
    // share that really is one byte shorter instead of padding it.
    const std::size_t shareLength =
        tls::hybridServerShareLength - (gShare == HybridShare::Short ? 1 : 0);
    const std::size_t secretSize = tls::mlkem::sharedSecretLength + 32;
    // OpenSSL may call first without a buffer to learn the sizes; no randomness is drawn then.
    if (out == nullptr) {
        if (outLength) *outLength = shareLength;
        if (secretLength) *secretLength = secretSize;
        return 1;
    }
    const Key* key = static_cast<KemContext*>(ctx)->key;
    // Both buffers are checked before any output is written, so a caller with too little room gets
    // a failure and untouched buffers.
    if (key == nullptr || outLength == nullptr || secretLength == nullptr || *outLength < shareLength ||
        *secretLength < secretSize)
        return 0;
    std::uint8_t m[32];
    tls::X25519Key ephemeral{};
    tls::systemRandom().fill(m, sizeof m);
    tls::systemRandom().fill(ephemeral.data(), ephemeral.size());
    tls::Bytes share, shared;
    const bool ok = tls::hybridServerShare(key->clientShare, m, ephemeral, share, shared);
    // Wiped before ok is looked at, so the encapsulation randomness and the ephemeral private key
    // are gone on the failure path too.
    tls::wipe(m, sizeof m);
    tls::wipe(ephemeral.data(), ephemeral.size());
    if (!ok) {
        logLine("X25519MLKEM768 failed");
        return 0;
    }
    if (gShare == HybridShare::Corrupt) {
        // The ciphertext comes first in the share, so byte 0 belongs to it. The secret was
        // computed from the intact ciphertext, so a client that decapsulates this one arrives at a
        // different secret and the handshake cannot complete.
        share[0] ^= 0x01;
        logLine("sent an X25519MLKEM768 ciphertext with a flipped bit");
    } else if (gShare == HybridShare::Short) {
        logLine("sent an X25519MLKEM768 share one byte short");
    }
    std::memcpy(out, share.data(), shareLength);
    *outLength = shareLength;
    // The secret is ML-KEM's 32 bytes together with the 32 of X25519, 64 in all, whatever the test
    // switch did to the share.
    std::memcpy(secret, shared.data(), secretSize);
    *secretLength = secretSize;
    tls::wipe(shared.data(), shared.size());
    logLine("key exchange X25519MLKEM768");
    return 1;
}

// There is no import, export or match function: keys of this group live only within one key
// exchange. The zero id ends the table.
const OSSL_DISPATCH keymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(keyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(keyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(keyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(genInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(genSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(genSettable)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(genCleanup)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(keySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(keySettable)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(keyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(keyGettable)},
    {0, nullptr},
};

// Only encapsulation is offered. Decapsulation is the client's part in a KEM group, and this
// provider serves a server.
const OSSL_DISPATCH kemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kemNew)},
    {OSSL_FUNC_KEM_FREECTX, fn(kemFree)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(encapsulateInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(encapsulate)},
    {0, nullptr},
};

const OSSL_ALGORITHM keymgmtAlgorithms[] = {
    {kGroupName, "provider=orsan-hybrid", keymgmtFunctions, "X25519MLKEM768 client share"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kemAlgorithms[] = {
    {kGroupName, "provider=orsan-hybrid", kemFunctions, "X25519MLKEM768 encapsulation"},
    {nullptr, nullptr, nullptr, nullptr},
};

// The tables are static, so OpenSSL is told that it may cache them. Null for an operation means
// that this provider has nothing for it, and other providers are asked.
const OSSL_ALGORITHM* query(void*, int operation, int* noCache) {
    *noCache = 0;
    if (operation == OSSL_OP_KEYMGMT) return keymgmtAlgorithms;
    if (operation == OSSL_OP_KEM) return kemAlgorithms;
    return nullptr;
}

// The code point the client names in its key share. The values down to noDtls are variables
// because the parameter array refers to them by address.
unsigned int groupId = 0x11ec;
unsigned int securityBits = 192;
unsigned int isKem = 1;
int minTls = TLS1_3_VERSION;
// A maximum of 0 sets no upper limit, and -1 in the DTLS bounds switches the group off for DTLS.
int maxTls = 0;
int noDtls = -1;

const OSSL_PARAM groupParams[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, kGroupName, sizeof kGroupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, kGroupName, sizeof kGroupName),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, kGroupName, sizeof kGroupName),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &groupId),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &securityBits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &minTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &maxTls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &noDtls),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &noDtls),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &isKem),
    OSSL_PARAM_END,
};

// The callback runs once per group, here once, and its result is passed on. A capability other
// than TLS-GROUP is not an error; there is just nothing to report.
int getCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
    if (std::strcmp(capability, "TLS-GROUP") == 0) return cb(groupParams, arg);
    return 1;
}

const OSSL_DISPATCH providerFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(getCapabilities)},
    {0, nullptr},
};

int providerContext;
// OpenSSL takes a null provider context poorly to tell apart from none, so a static dummy is
// given; nothing has to be torn down.
int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** ctx) {
    *out = providerFunctions;
    *ctx = &providerContext;
    return 1;
}

}  // namespace

// Call this before creating the SSL_CTX, since OpenSSL collects the groups of its providers at
// that moment. The built-in has to be registered under its name before it can be loaded by that
// name. The providers stay loaded for the life of the process, and a failure at any of the three
// steps gives the same error text.
bool installHybridGroup(const Options& options, std::string& error) {
    gShare = options.HybridShareMode;
    // Loading any provider by hand stops OpenSSL from loading its default one by itself.
    if (!OSSL_PROVIDER_add_builtin(nullptr, kProvider, providerInit) || !OSSL_PROVIDER_load(nullptr, "default") ||
        !OSSL_PROVIDER_load(nullptr, kProvider)) {
        error = "cannot load the X25519MLKEM768 provider";
        return false;
    }
    return true;
}

}  // namespace rs
