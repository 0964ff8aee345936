#pragma once
#include <string_view>

// The engine's fixed texts: configuration errors, instance errors and log records.
namespace orsan::proxy::texts {

// "конфигурация: <member>: <problem>"
inline constexpr std::string_view configError = "конфигурация: %s: %s";
inline constexpr std::string_view badJson = "конфигурация: неверный JSON в строке %d, позиции %d";
inline constexpr std::string_view notObject = "ожидается объект";
inline constexpr std::string_view notArray = "ожидается массив";
inline constexpr std::string_view notString = "ожидается строка";
inline constexpr std::string_view notNumber = "ожидается целое число";
inline constexpr std::string_view notBool = "ожидается true или false";
inline constexpr std::string_view outOfRange = "число вне допустимых пределов";
inline constexpr std::string_view unknownProtocol = "неизвестный протокол «%s»";
inline constexpr std::string_view noPort = "не указан порт";
inline constexpr std::string_view badPort = "неверный порт %d";
inline constexpr std::string_view listenNotIP = "слушать можно только на IP-адресе";
inline constexpr std::string_view unknownSniffer = "неизвестный вид распознавания «%s»";
inline constexpr std::string_view noTarget = "нет ни outboundTag, ни balancerTag";
inline constexpr std::string_view noSuchOutbound = "нет исходящего с тегом «%s»";
inline constexpr std::string_view noSuchBalancer = "нет балансировщика с тегом «%s»";
inline constexpr std::string_view badCidr = "неверный диапазон адресов «%s»";
inline constexpr std::string_view badNetwork = "неизвестная сеть «%s»";
inline constexpr std::string_view noConditions = "в правиле нет условий";
inline constexpr std::string_view duplicateTag = "тег «%s» уже занят";
inline constexpr std::string_view emptyTag = "пустой тег";
inline constexpr std::string_view emptySelector = "пустой список";
inline constexpr std::string_view unknownStrategy = "неизвестная стратегия «%s»";
inline constexpr std::string_view badDuration = "неверная длительность «%s»";
inline constexpr std::string_view exactlyOne = "нужен ровно один элемент";
inline constexpr std::string_view emptyAddress = "пустой адрес";
inline constexpr std::string_view badUserID = "неверный идентификатор пользователя";
inline constexpr std::string_view unknownFlow = "неизвестный flow «%s»";
inline constexpr std::string_view unknownPacketEncoding = "packetEncoding «%s» не поддерживается (есть «none» и «xudp»)";
inline constexpr std::string_view onlyNone = "поддерживается только «none»";
inline constexpr std::string_view unknownTransport = "неизвестный транспорт «%s»";
inline constexpr std::string_view unknownSecurity = "неизвестная защита «%s»";
inline constexpr std::string_view unknownFingerprint = "неизвестный отпечаток «%s»";
inline constexpr std::string_view badPublicKey = "неверный открытый ключ";
inline constexpr std::string_view badShortID = "неверный shortId";
inline constexpr std::string_view badSpiderX = "должен начинаться с «/»";
inline constexpr std::string_view notSupported = "не поддерживается";
inline constexpr std::string_view noOutbounds = "нет ни одного исходящего";
inline constexpr std::string_view badURL = "неверный адрес «%s»";

// Instance creation and start.
inline constexpr std::string_view kindMissing = "прокси: «%s» пока не поддерживается";
inline constexpr std::string_view logNotOpened = "прокси: не удалось открыть журнал %s";
// The address comes first, then the reason.
inline constexpr std::string_view listenFailed = "прокси: не удалось слушать %s: %s";
inline constexpr std::string_view needsObservatory = "прокси: балансировщику «%s» нужен observatory";

// Log records; connection records get "[<session id>] " in front.
inline constexpr std::string_view logPrefix = "прокси: ";
// The log texts from here on lack the leading word that logPrefix holds, while the instance errors
// above contain it themselves.
inline constexpr std::string_view started = "запущен";
inline constexpr std::string_view badRequest = "http: неверный запрос: %s";
inline constexpr std::string_view noResponse = "http: нет ответа от %s: %s";
// The same words as noSuchOutbound, but for the log: Router::route() may return a tag that no
// outbound has, and this shows only when a connection is dispatched.
inline constexpr std::string_view noOutboundTag = "нет исходящего с тегом «%s»";
inline constexpr std::string_view dialFailed = "не удалось подключиться к %s: %s";
inline constexpr std::string_view resolveFailed = "не удалось найти адрес %s: %s";
inline constexpr std::string_view dialTimeout = "время подключения к %s истекло";
// The number is in whole seconds, as the unit after it says, while limits in the code are often
// kept in milliseconds.
inline constexpr std::string_view connectTimeout = "не удалось подключиться к %s: нет ответа за %d с";
// Standard printf does not know %v, so this text needs the engine's own formatter.
inline constexpr std::string_view hookFailed = "обработчик сокета %s %s: %v";
// The destination, then what the connection went through, then the reason.
inline constexpr std::string_view connectionFailed = "соединение с %s через «%s»: %s";

}  // namespace orsan::proxy::texts
