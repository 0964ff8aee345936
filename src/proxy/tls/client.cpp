/*
 * Runs the client side of TLS 1.3 without any I/O of its own: received bytes enter through
 * receiveSpace() and commitReceived(), and bytes to send collect in out_. Each whole record goes
 * from processRecords() to record(), which decrypts it and passes it on as handshake, alert or
 * data. state_ moves one handshake message at a time, and reader_ and writer_ are replaced when
 * keys change. start() comes first, and send() works once connected. The first failure stays in
 * failure_ and answers later receives and sends.
 */
#include "proxy/tls/client.h"

#include <algorithm>

#include "base/format.h"
#include "proxy/tls/key_share.h"
#include "proxy/tls/texts.h"

namespace orsan::tls {

namespace {

// The codes this client sends or treats specially. alertName() also knows a few that are only ever
// received.
enum Alert : std::uint8_t {
    closeNotify = 0,
    unexpectedMessage = 10,
    badRecordMac = 20,
    recordOverflowAlert = 22,
    handshakeFailure = 40,
    badCertificate = 42,
    illegalParameter = 47,
    decodeError = 50,
    decryptError = 51,
    protocolVersion = 70,
    userCanceled = 90,
};

// A generous bound for one handshake message; REALITY's own flight is well under 1 KiB.
constexpr std::size_t maxHandshakeMessage = 1 << 16;

Error text(const char* format, const char* detail) {
    return Error(sformat(format, detail));
}

// An unknown code loses only its name, since the error for a peer's alert is given the number as
// well.
const char* alertName(std::uint8_t code) {
    switch (code) {
    case unexpectedMessage: return "unexpected_message";
    case badRecordMac: return "bad_record_mac";
    case recordOverflowAlert: return "record_overflow";
    case handshakeFailure: return "handshake_failure";
    case badCertificate: return "bad_certificate";
    case illegalParameter: return "illegal_parameter";
    case decodeError: return "decode_error";
    case decryptError: return "decrypt_error";
    case protocolVersion: return "protocol_version";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 112: return "unrecognized_name";
    default: return "?";
    }
}

}  // namespace

TlsClient::TlsClient(std::string serverName, HandshakeHooks& hooks, RandomSource& rnd, HelloProfile profile)
    : serverName_(std::move(serverName)), hooks_(hooks), rnd_(rnd), profile_(profile) {}

// The secrets die with the connection rather than linger in freed memory.
TlsClient::~TlsClient() {
    wipeHandshake();
    wipe(clientTraffic_);
    wipe(serverTraffic_);
}

// Runs once the traffic keys exist, and again from the destructor, which covers a handshake that
// broke off earlier.
void TlsClient::wipeHandshake() {
    hello_.wipeSecrets();
    wipe(hs_.handshakeSecret);
    wipe(hs_.clientHandshake);
    wipe(hs_.serverHandshake);
}

void TlsClient::start() {
    hello_ = buildClientHello(serverName_, rnd_, profile_);
    // Sealing has to come before the lines below: the session id and the transcript must hold the
    // very bytes that are sent, or the server's echo and the handshake hashes would not match.
    hooks_.sealClientHello(hello_.message, hello_);
    sessionId_.assign(hello_.message.begin() + sessionIdOffset,
                      hello_.message.begin() + sessionIdOffset + sessionIdLength);
    transcript_ = hello_.message;
    const std::size_t n = hello_.message.size();
    // A first ClientHello may carry record version 03 01. The length is big-endian, so 517 bytes
    // become 02 05.
    const std::uint8_t header[] = {handshake, 0x03, 0x01, static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n)};
    out_.insert(out_.end(), std::begin(header), std::end(header));
    out_.insert(out_.end(), hello_.message.begin(), hello_.message.end());
    state_ = State::waitServerHello;
}

// For callers that already hold the data. The other two calls let a caller read from the network
// straight into in_.
Failure TlsClient::receive(ByteView data) {
    std::span<std::uint8_t> space = receiveSpace(data.size());
    std::copy(data.begin(), data.end(), space.begin());
    return commitReceived(data.size());
}

// Gives room for n more bytes behind what is already there. The span is good until the next call,
// which may move or reallocate the buffer.
std::span<std::uint8_t> TlsClient::receiveSpace(std::size_t n) {
    // Only the unfinished record at the end is ever kept: moving it down is cheap.
    if (inPos_ > 0) {
        std::copy(in_.begin() + static_cast<std::ptrdiff_t>(inPos_), in_.begin() + static_cast<std::ptrdiff_t>(inEnd_),
                  in_.begin());
        inEnd_ -= inPos_;
        inPos_ = 0;
    }
    // in_ only grows. Its size is the room available, while inPos_ and inEnd_ mark the bytes that
    // count.
    if (in_.size() < inEnd_ + n) {
        in_.resize(inEnd_ + n);
    }
    return {in_.data() + inEnd_, n};
}

// count is what was really written into the space, possibly less than was asked for. direct may
// take plaintext without a detour through plain_. The caller has to consume the bytes counted in
// directUsed before those in plain_, as they came first.
Failure TlsClient::commitReceived(std::size_t count, std::span<std::uint8_t> direct, std::size_t* directUsed) {
    if (failure_) {
        return failure_;
    }
    inEnd_ += count;
    direct_ = direct;
    directUsed_ = 0;
    Failure f = processRecords();
    if (directUsed) {
        *directUsed = directUsed_;
    }
    // The caller's buffer is borrowed for this call only.
    direct_ = {};
    // When everything is used up, starting again at 0 saves the next receiveSpace() a move.
    if (inPos_ == inEnd_) {
        inPos_ = inEnd_ = 0;
    }
    return f;
}

Failure TlsClient::processRecords() {
    // A close_notify ends the loop, and whatever follows it stays unread.
    while (!peerClosed_ && inEnd_ - inPos_ >= recordHeaderLength) {
        std::uint8_t* rec = in_.data() + inPos_;
        if (Failure f = checkHeader(rec)) {
            return f;
        }
        // Big-endian body length: 01 2C is 300, so the whole record takes 305 bytes.
        const std::size_t length = static_cast<std::size_t>(rec[3] << 8 | rec[4]);
        if (inEnd_ - inPos_ < recordHeaderLength + length) {
            break;
        }
        // Moved on before the record is handled, so that takeUnread() begins at the next record
        // even if this one fails. rec stays valid because record() does not resize in_.
        inPos_ += recordHeaderLength + length;
        if (Failure f = record(rec, recordHeaderLength + length)) {
            return f;
        }
        // With oneRecord_ set, further whole records wait in in_ for the next commitReceived(),
        // which may have a count of 0.
        if (oneRecord_) {
            break;
        }
    }
    return std::nullopt;
}

// Judged as soon as the five bytes are in: waiting for the body a header claims would
// stall on bytes that were never a record (a plain-text answer, say).
Failure TlsClient::checkHeader(const std::uint8_t* header) {
    const std::uint8_t type = header[0];
    const std::size_t length = static_cast<std::size_t>(header[3] << 8 | header[4]);
    const bool knownType = type == changeCipherSpec || type == alert || type == handshake || type == applicationData;
    if (!knownType || header[1] != 0x03 || header[2] == 0 || header[2] > 0x04) {
        static const char hex[] = "0123456789abcdef";
        std::string bytes;
        for (int i = 0; i < 5; ++i) {
            bytes += i ? " " : "";
            bytes += hex[header[i] >> 4];
            bytes += hex[header[i] & 15];
        }
        return fail(knownType ? protocolVersion : unexpectedMessage, Error(sformat(texts::notRecord, bytes)), true);
    }
    // Without reader_ the record is plaintext and has the lower limit; an encrypted one may be
    // longer by the cipher's overhead. Checking here also limits how long a body processRecords()
    // will wait for.
    if (length > maxCiphertext || (!reader_ && length > maxPlaintext)) {
        return fail(recordOverflowAlert, Error(sformat(texts::recordOverflow, static_cast<int>(length))), true);
    }
    return std::nullopt;
}

// Tells whether a whole record is waiting, going by its length field alone; the header is checked
// only when the record is processed.
bool TlsClient::recordReady() const {
    if (inEnd_ - inPos_ < recordHeaderLength) {
        return false;
    }
    const std::uint8_t* rec = in_.data() + inPos_;
    return inEnd_ - inPos_ >= recordHeaderLength + static_cast<std::size_t>(rec[3] << 8 | rec[4]);
}

// Hands over the bytes behind the last processed record, still undecrypted, and forgets them. A
// caller that takes over the connection has to handle them before anything newer.
Bytes TlsClient::takeUnread() {
    Bytes rest(in_.begin() + static_cast<std::ptrdiff_t>(inPos_), in_.begin() + static_cast<std::ptrdiff_t>(inEnd_));
    inPos_ = inEnd_ = 0;
    return rest;
}

Failure TlsClient::record(std::uint8_t* rec, std::size_t length) {
    const std::uint8_t outerType = rec[0];
    const std::size_t bodyLength = length - recordHeaderLength;
    // The middlebox-compatibility ChangeCipherSpec: plain, one byte 01, during the handshake
    // only and never inside a fragmented handshake message.
    if (outerType == changeCipherSpec) {
        const bool handshaking = state_ != State::connected && state_ != State::waitServerHello;
        if (!handshaking || ccsSeen_ || bodyLength != 1 || rec[recordHeaderLength] != 1 || !hsBuf_.empty()) {
            return fail(unexpectedMessage, text(texts::unexpected, "ChangeCipherSpec"));
        }
        ccsSeen_ = true;
        return std::nullopt;
    }
    ByteView body(rec + recordHeaderLength, bodyLength);
    ContentType type = static_cast<ContentType>(outerType);
    if (reader_) {
        // Once there is a key, every genuine record looks like application data from outside, and
        // its real type is inside.
        if (outerType != applicationData) {
            // A plain alert can still come from a server that failed to read our keys.
            if (outerType == alert && state_ != State::connected) {
                return alertRecord(body);
            }
            return fail(unexpectedMessage, text(texts::unexpected, "незашифрованная запись"));
        }
        if (bodyLength > maxInnerPlaintext + aeadTagLength) {
            return fail(recordOverflowAlert, Error(sformat(texts::recordOverflow, static_cast<int>(bodyLength))));
        }
        // Application data opens straight into the caller's buffer while nothing waits
        // ahead of it and the content fits; the type byte and padding of the last record
        // may end up in spare_.
        const std::size_t inner = bodyLength - aeadTagLength;
        const std::size_t room = direct_.size() - directUsed_;
        // Whatever does not fit the room goes to spare_: with 1000 bytes of room and an inner
        // length of 1017, spare_ must hold 17. A body shorter than the tag makes inner wrap
        // around, so the length is tested before inner is used.
        const bool toDirect = state_ == State::connected && plain_.empty() && bodyLength >= aeadTagLength &&
                              room > 0 && room + spare_.size() >= inner;
        // Otherwise the record is decrypted in place, over its own ciphertext in in_.
        std::span<std::uint8_t> out(rec + recordHeaderLength, bodyLength >= aeadTagLength ? inner : 0);
        if (toDirect) {
            out = direct_.subspan(directUsed_, std::min(room, inner));
        }
        std::size_t plainLength = 0;
        // On success type holds the inner content type and plainLength the content without type
        // byte and padding, so the switch below goes by what was really sent.
        if (!reader_->open(rec, length, out, spare_.data(), type, plainLength)) {
            return fail(badRecordMac, Error(texts::badRecordMac));
        }
        const std::size_t fits = std::min(plainLength, out.size());
        // The overflow goes to plain_, which was empty, so the order is kept. With 1000 bytes of
        // room and 1010 of content, 10 end up in plain_, and later records then queue behind them
        // instead of going direct.
        if (toDirect && type == applicationData) {
            directUsed_ += fits;
            plain_.insert(plain_.end(), spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(plainLength - fits));
            return std::nullopt;
        }
        if (fits < plainLength) {
            // A handshake message or alert split by the room left: make it whole again.
            split_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(fits));
            split_.insert(split_.end(), spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(plainLength - fits));
            body = split_;
        } else {
            body = ByteView(out.data(), plainLength);
        }
    }

    switch (type) {
    case handshake:
        if (body.empty()) {
            return fail(unexpectedMessage, text(texts::unexpected, "пустая запись"));
        }
        return handshakeData(body);
    case alert:
        return alertRecord(body);
    case applicationData:
        // Refuses both plain data before the ServerHello and encrypted data before the Finished.
        if (state_ != State::connected || !reader_) {
            return fail(unexpectedMessage, text(texts::unexpected, "данные до конца рукопожатия"));
        }
        // Empty records are legal padding; REALITY sends them after its Finished. Our
        // close_notify ends only our direction: what the server still sends is delivered.
        plain_.insert(plain_.end(), body.begin(), body.end());
        return std::nullopt;
    default:
        return fail(unexpectedMessage, text(texts::unexpected, "тип записи"));
    }
}

// Puts handshake messages together: one may span several records, and one record may hold several.
// hsBuf_ keeps an unfinished message until the rest arrives.
Failure TlsClient::handshakeData(ByteView data) {
    hsBuf_.insert(hsBuf_.end(), data.begin(), data.end());
    std::size_t pos = 0;
    Failure f;
    while (!f && hsBuf_.size() - pos >= 4) {
        // One type byte, then a 24-bit length: 00 01 02 is 258, so the message takes 262 bytes
        // with its header.
        const std::size_t len = static_cast<std::size_t>(hsBuf_[pos + 1] << 16 | hsBuf_[pos + 2] << 8 | hsBuf_[pos + 3]);
        if (len > maxHandshakeMessage) {
            return fail(decodeError, text(texts::malformed, "длина сообщения"));
        }
        if (hsBuf_.size() - pos < 4 + len) {
            break;
        }
        // Copy out: a state function may change keys, and a key change with bytes of a
        // later message still buffered is an error checked below.
        Bytes message(hsBuf_.begin() + static_cast<std::ptrdiff_t>(pos),
                      hsBuf_.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
        pos += 4 + len;
        // Kept only for comparison. A new reader_ is built before the old one is freed, so after a
        // key change the addresses are sure to differ.
        const RecordProtection* keyBefore = reader_.get();
        f = handshakeMessage(message[0], message);
        // Bytes left behind such a message arrived under the old key, and TLS 1.3 wants each key
        // change to fall on a record boundary.
        if (!f && reader_.get() != keyBefore && pos != hsBuf_.size()) {
            f = fail(unexpectedMessage, text(texts::unexpected, "сообщение через смену ключей"));
        }
    }
    // Drops the messages already handled, also after a failure.
    hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(pos));
    return f;
}

// state_ alone picks the handler, and each handshake handler accepts only its own message, so one
// that is missing, repeated or out of order ends the connection.
Failure TlsClient::handshakeMessage(std::uint8_t type, ByteView message) {
    switch (state_) {
    case State::waitServerHello:
        return waitServerHello(type, message);
    case State::waitEncryptedExtensions:
        return waitEncryptedExtensions(type, message);
    case State::waitCertificate:
        return waitCertificate(type, message);
    case State::waitCertificateVerify:
        return waitCertificateVerify(type, message);
    case State::waitFinished:
        return waitFinished(type, message);
    case State::connected:
        return connectedMessage(type, message);
    default:
        return fail(unexpectedMessage, text(texts::unexpected, "рукопожатие"));
    }
}

// Settles the cipher suite and turns the server's key share into the handshake keys. From here on,
// incoming records have to be encrypted, apart from the ChangeCipherSpec and a plain alert.
Failure TlsClient::waitServerHello(std::uint8_t type, ByteView message) {
    if (type != serverHello) {
        return fail(unexpectedMessage, text(texts::unexpected, "ожидался ServerHello"));
    }
    ServerHello sh;
    // The parser gets the message without its four header bytes, while the transcript takes it
    // whole.
    if (!parseServerHello(message.subspan(4), sh)) {
        return fail(decodeError, text(texts::malformed, "ServerHello"));
    }
    // No second ClientHello is ever sent: a REALITY server never asks for one, so a
    // HelloRetryRequest means someone else answered.
    if (sh.helloRetryRequest) {
        return fail(handshakeFailure, Error(texts::helloRetry));
    }
    if (sh.version != 0x0304) {
        return fail(protocolVersion, Error(texts::notTls13));
    }
    // Has to be set before transcriptHash(), which needs the suite's hash.
    suite_ = findSuite(sh.cipherSuite);
    if (!suite_) {
        return fail(illegalParameter, text(texts::badParameter, "набор шифров"));
    }
    if (!equalConstantTime(sh.sessionIdEcho, sessionId_)) {
        return fail(illegalParameter, text(texts::badParameter, "идентификатор сессии"));
    }
    Bytes shared;
    const bool agreed = clientSharedSecret(hello_, sh.keyShareGroup, sh.keyShare, shared);
    // Our private key has done its work whether or not the agreement succeeded, so it is wiped
    // before the result is checked.
    hello_.wipeSecrets();
    if (!agreed) {
        return fail(illegalParameter, text(texts::badParameter, "обмен ключами"));
    }
    group_ = sh.keyShareGroup;
    // The handshake secrets depend on the hash of ClientHello and ServerHello together, so this
    // message is added before they are derived.
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    hs_ = handshakeSecrets(*suite_, shared, transcriptHash());
    wipe(shared.data(), shared.size());
    // Only reading changes keys here. writer_ stays empty until our Finished, and sendAlert() uses
    // that to choose its key.
    reader_ = std::make_unique<RecordProtection>(*suite_, hs_.serverHandshake);
    state_ = State::waitEncryptedExtensions;
    return std::nullopt;
}

Failure TlsClient::waitEncryptedExtensions(std::uint8_t type, ByteView message) {
    if (type != encryptedExtensions) {
        return fail(unexpectedMessage, text(texts::unexpected, "ожидался EncryptedExtensions"));
    }
    if (!parseEncryptedExtensions(message.subspan(4))) {
        return fail(decodeError, text(texts::malformed, "EncryptedExtensions"));
    }
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    state_ = State::waitCertificate;
    return std::nullopt;
}

Failure TlsClient::waitCertificate(std::uint8_t type, ByteView message) {
    if (type == compressedCertificate) {
        return fail(badCertificate, hooks_.foreignServer(text(texts::unexpected, "сжатый сертификат")));
    }
    if (type != certificate) {
        return fail(unexpectedMessage, text(texts::unexpected, "ожидался Certificate"));
    }
    ByteView leaf;
    CertificateFields fields;
    if (!parseCertificate(message.subspan(4), leaf)) {
        return fail(decodeError, text(texts::malformed, "Certificate"));
    }
    // The hook decides, on the raw certificate, whether this is the expected server, and supplies
    // the error text. What follows here only takes the key for the signature check.
    if (Failure f = hooks_.checkCertificate(leaf)) {
        return fail(badCertificate, *f);
    }
    // The next step verifies an ed25519 signature, and such a key has 32 bytes.
    if (!parseCertificateDer(leaf, fields) || !fields.ed25519 || fields.publicKey.size() != 32) {
        return fail(badCertificate, hooks_.foreignServer(text(texts::unexpected, "сертификат")));
    }
    // Copied, because leaf is a view into a message that handshakeData() frees after this call.
    leafKey_.assign(fields.publicKey.begin(), fields.publicKey.end());
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    state_ = State::waitCertificateVerify;
    return std::nullopt;
}

Failure TlsClient::waitCertificateVerify(std::uint8_t type, ByteView message) {
    if (type != certificateVerify) {
        return fail(unexpectedMessage, text(texts::unexpected, "ожидался CertificateVerify"));
    }
    CertificateVerifyMessage cv;
    if (!parseCertificateVerify(message.subspan(4), cv)) {
        return fail(decodeError, text(texts::malformed, "CertificateVerify"));
    }
    // Rebuilds what the server signed: 64 spaces, the context string, a zero byte and the
    // transcript hash up to the Certificate. With SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes.
    // This message joins the transcript only after the check.
    Bytes content(64, 0x20);
    const ByteView context = view("TLS 1.3, server CertificateVerify");
    content.insert(content.end(), context.begin(), context.end());
    content.push_back(0);
    const Bytes h = transcriptHash();
    content.insert(content.end(), h.begin(), h.end());
    // REALITY signs with ed25519 although Chrome does not offer it.
    if (cv.scheme != 0x0807 || !ed25519Verify(leafKey_, content, cv.signature)) {
        return fail(decryptError, Error(texts::certificateVerify));
    }
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    state_ = State::waitFinished;
    return std::nullopt;
}

// Checks the server's Finished, queues ours and switches both directions to the application keys.
Failure TlsClient::waitFinished(std::uint8_t type, ByteView message) {
    if (type != finished) {
        return fail(unexpectedMessage, text(texts::unexpected, "ожидался Finished"));
    }
    // The server's Finished covers the transcript up to CertificateVerify, so this hash is taken
    // before the message is added. The later one, with the message in it, serves the application
    // keys and our own Finished.
    const Bytes expected = finishedVerifyData(*suite_, hs_.serverHandshake, transcriptHash());
    if (!equalConstantTime(message.subspan(4), expected)) {
        return fail(decryptError, Error(texts::finishedMismatch));
    }
    transcript_.insert(transcript_.end(), message.begin(), message.end());
    const Bytes finishedHash = transcriptHash();
    ApplicationSecrets app = applicationSecrets(*suite_, hs_.handshakeSecret, finishedHash);

    // Our second flight: the compatibility ChangeCipherSpec Chrome sends, then Finished.
    const std::uint8_t ccs[] = {changeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
    out_.insert(out_.end(), std::begin(ccs), std::end(ccs));
    // Type and 24-bit length; a hash length fits the last byte.
    Bytes fin{finished, 0, 0, static_cast<std::uint8_t>(hashLength(suite_->hash))};
    const Bytes verify = finishedVerifyData(*suite_, hs_.clientHandshake, finishedHash);
    fin.insert(fin.end(), verify.begin(), verify.end());
    // Our Finished still goes under the client handshake key, so a temporary object seals it.
    // writer_ comes after it and starts with the application key.
    RecordProtection clientHandshake(*suite_, hs_.clientHandshake);
    clientHandshake.seal(handshake, fin, out_);

    clientTraffic_ = app.clientApplication;
    serverTraffic_ = app.serverApplication;
    writer_ = std::make_unique<RecordProtection>(*suite_, clientTraffic_);
    reader_ = std::make_unique<RecordProtection>(*suite_, serverTraffic_);
    // No later step hashes the transcript, so its memory is released.
    transcript_.clear();
    transcript_.shrink_to_fit();
    wipe(app.masterSecret);
    wipe(app.clientApplication);
    wipe(app.serverApplication);
    // Must follow the last use of hs_. Alerts no longer need the handshake key, since writer_ is
    // set by now.
    wipeHandshake();
    state_ = State::connected;
    return std::nullopt;
}

// After the handshake: tickets are not used, KeyUpdate turns the server's key and, when
// asked, ours.
Failure TlsClient::connectedMessage(std::uint8_t type, ByteView message) {
    if (type == newSessionTicket) {
        return std::nullopt;
    }
    if (type != keyUpdate) {
        return fail(unexpectedMessage, text(texts::unexpected, "сообщение после рукопожатия"));
    }
    // Four header bytes and one request byte, which is 0 or 1.
    if (message.size() != 5 || message[4] > 1) {
        return fail(decodeError, text(texts::malformed, "KeyUpdate"));
    }
    Bytes next = nextTrafficSecret(*suite_, serverTraffic_);
    wipe(serverTraffic_);
    // The server has sealed everything after this message with its next key, so reader_ has to
    // change before another record is opened.
    serverTraffic_ = std::move(next);
    reader_ = std::make_unique<RecordProtection>(*suite_, serverTraffic_);
    // The reply goes out under the old key, and only then does writer_ change, because the server
    // switches after reading it. Its last byte is 0, asking for nothing back, or both sides would
    // keep answering each other. After our close_notify nothing more is sent, so our key stays.
    if (message[4] == 1 && !closing_) {
        const std::uint8_t reply[] = {keyUpdate, 0, 0, 1, 0};
        writer_->seal(handshake, ByteView(reply, sizeof reply), out_);
        Bytes nextOurs = nextTrafficSecret(*suite_, clientTraffic_);
        wipe(clientTraffic_);
        clientTraffic_ = std::move(nextOurs);
        writer_ = std::make_unique<RecordProtection>(*suite_, clientTraffic_);
    }
    return std::nullopt;
}

// The first byte, the level, is not looked at: in TLS 1.3 the code alone says how serious an alert
// is.
Failure TlsClient::alertRecord(ByteView body) {
    if (body.size() != 2) {
        return fail(decodeError, text(texts::malformed, "оповещение"));
    }
    if (body[1] == closeNotify) {
        peerClosed_ = true;
        // During the handshake a close_notify is a failure. Afterwards it just marks the end of
        // the server's data, and failure_ stays empty.
        if (state_ != State::connected) {
            return fail(closeNotify, Error(texts::closed));
        }
        return std::nullopt;
    }
    if (body[1] == userCanceled) {
        return std::nullopt;
    }
    // An alert is the server's own word, before the ServerHello too (a site refusing our
    // hello says handshake_failure): it is reported as it came.
    failure_ = Error(sformat(texts::peerAlert, static_cast<int>(body[1]), alertName(body[1])));
    // Set here and not through fail(), which would answer the server's alert with one of ours and
    // might replace its text.
    state_ = State::failed;
    return failure_;
}

// Seals data into out_, split into records; the caller has to put out_ on the wire. Empty data
// produces no record.
Failure TlsClient::send(ByteView data) {
    if (failure_) {
        return failure_;
    }
    // This error is not kept in failure_, so sending too early or after close() leaves receiving
    // as it was.
    if (state_ != State::connected || closing_) {
        return Error(texts::closed);
    }
    // Rounded up: at 16384 bytes a record, 40000 bytes need 3. The 1 in the line below is the
    // content type byte sealed inside each record.
    const std::size_t records = (data.size() + maxPlaintext - 1) / maxPlaintext;
    out_.reserve(out_.size() + data.size() + records * (recordHeaderLength + 1 + aeadTagLength));
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), maxPlaintext);
        writer_->seal(applicationData, data.first(n), out_);
        data = data.subspan(n);
    }
    return std::nullopt;
}

// Ends only our direction and may be called again, as closing_ prevents a second close_notify.
// Before the handshake is done it does nothing.
void TlsClient::close() {
    if (state_ == State::connected && !closing_) {
        sendAlert(closeNotify);
        closing_ = true;
    }
}

// Ends the connection for good. The alert only joins out_, so the caller still has to send out_
// after a failure for the server to learn the reason.
Failure TlsClient::fail(std::uint8_t alertCode, Error error, bool judged) {
    if (alertCode != closeNotify) {
        sendAlert(alertCode);
    }
    // Whatever answers our hello with a TLS message other than a TLS 1.3 ServerHello is a
    // different kind of server; bytes that are no TLS at all are reported as such.
    if (state_ == State::waitServerHello && !judged) {
        error = hooks_.foreignServer(std::move(error));
    }
    failure_ = std::move(error);
    state_ = State::failed;
    return failure_;
}

void TlsClient::sendAlert(std::uint8_t code) {
    // Level 1 is a warning and 2 is fatal; only close_notify goes out as a warning.
    const std::uint8_t body[] = {static_cast<std::uint8_t>(code == closeNotify ? 1 : 2), code};
    if (writer_) {
        // reader_ without writer_ means that the ServerHello has been handled but our Finished is
        // not out. Nothing else has used this key yet, so a fresh object starts at the right
        // record number.
        writer_->seal(alert, ByteView(body, 2), out_);
    } else if (reader_ && suite_) {
        // During the handshake our alerts go under the client handshake key.
        RecordProtection(*suite_, hs_.clientHandshake).seal(alert, ByteView(body, 2), out_);
    } else {
        // No keys exist yet, so the alert goes out plain, with a two-byte body.
        const std::uint8_t rec[] = {alert, 0x03, 0x03, 0x00, 0x02, body[0], body[1]};
        out_.insert(out_.end(), std::begin(rec), std::end(rec));
    }
}

// Hashes the whole transcript anew, so the result depends on which messages were added before the
// call. It needs suite_, which waitServerHello() sets.
Bytes TlsClient::transcriptHash() const {
    return hash(suite_->hash, transcript_);
}

}  // namespace orsan::tls
