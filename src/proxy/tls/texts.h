/*
 * Holds the Russian messages for failed handshakes, broken records and bad REALITY settings as
 * shared constants, some with printf-style placeholders that the caller must fill with matching
 * arguments.
 */
#pragma once

// Error texts of the TLS client and REALITY, as they reach the log.
namespace orsan::tls::texts {

inline constexpr const char* helloRetry =
    "TLS: сервер запросил повтор приветствия (HelloRetryRequest), такой ответ не поддерживается";
inline constexpr const char* notTls13 = "TLS: сервер не согласовал TLS 1.3";
// The placeholder takes a C string, so a std::string needs c_str().
inline constexpr const char* malformed = "TLS: искажённое сообщение сервера (%s)";
inline constexpr const char* unexpected = "TLS: неожиданное сообщение сервера (%s)";
inline constexpr const char* badParameter = "TLS: недопустимый параметр в ответе сервера (%s)";
inline constexpr const char* badRecordMac = "TLS: запись сервера не расшифровывается";
// %d expects an int; a std::size_t length must be converted first.
inline constexpr const char* recordOverflow = "TLS: запись сервера длиннее допустимого (%d байт)";
inline constexpr const char* notRecord = "TLS: сервер прислал не запись TLS (заголовок %s)";
inline constexpr const char* truncatedRecord = "TLS: сервер закрыл соединение посреди записи";
inline constexpr const char* certificateVerify = "TLS: неверная подпись сервера (CertificateVerify)";
inline constexpr const char* finishedMismatch = "TLS: неверное сообщение Finished сервера";
// Two arguments in this order: the alert number, then its text.
inline constexpr const char* peerAlert = "TLS: сервер прервал соединение, оповещение %d (%s)";
inline constexpr const char* closed = "TLS: соединение закрыто";
inline constexpr const char* handshakeEof = "TLS: сервер закрыл соединение во время рукопожатия";
inline constexpr const char* handshakeTimeout =
    "REALITY: сервер не завершил рукопожатие за %d с — возможно, связь обрывают после ClientHello";
inline constexpr const char* serverLost = "TLS: связь с сервером прервалась: %s";

inline constexpr const char* notReality =
    "REALITY: сервер не подтвердил подлинность — это не сервер REALITY для заданного открытого ключа "
    "(publicKey) или соединение перехвачено";
// 32 bytes make 43 base64url characters without padding.
inline constexpr const char* badPublicKey =
    "REALITY: неверный открытый ключ publicKey: нужны 32 байта в base64url без дополнения";
// Some X25519 public keys give an all-zero secret whatever the private key, so anyone could derive
// the same auth key.
inline constexpr const char* weakPublicKey =
    "REALITY: открытый ключ сервера publicKey непригоден: общий секрет с ним нулевой и известен любому";
// Two digits make a byte, hence the even count; 16 digits are 8 bytes.
inline constexpr const char* badShortId =
    "REALITY: неверный shortId: нужно чётное число шестнадцатеричных цифр, не больше 16";

}  // namespace orsan::tls::texts
