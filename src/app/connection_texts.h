#pragma once

namespace orsan::connectionTexts {

inline constexpr const char* connecting = "подключается…";
inline constexpr const char* working = "работает";
inline constexpr const char* switchedOff = "выключен";
inline constexpr const char* noInternet = "нет интернета, включится сам, когда появится сеть";
// Takes the reason cut by shortReason, whereas driverBox gets the full text.
inline constexpr const char* notConnected = "не подключён, интернет идёт без VPN (%s)";
inline constexpr const char* connectionLost = "связь пропала, переподключаюсь…";
inline constexpr const char* listUpdated = "обновился список серверов, переподключаюсь…";
inline constexpr const char* driverBox = "Не удалось подключить VPN:\n%s";

inline constexpr const char* logNotConnected = "не подключился: %v";
inline constexpr const char* logConnected = "подключено";
inline constexpr const char* logDisconnected = "отключено";
inline constexpr const char* logConnectingTo = "подключаюсь: серверов %d, шлюз %s, карта %d";
inline constexpr const char* logEngineEnded = "движок завершился сам, запускаю заново";
inline constexpr const char* logNetworkChanged = "сменилась сеть: шлюз %s, карта %d";
inline constexpr const char* logNoTraffic = "нет связи через VPN (%d)";
inline constexpr const char* logRoutesLost = "маршруты к серверам пропали, прокладываю заново: шлюз %s, карта %d";
inline constexpr const char* logResumed = "компьютер проснулся, проверяю связь";
inline constexpr const char* logServerLeftOut = "сервер «%s» пропущен: %s";
inline constexpr const char* logListCut = "в списке серверов %d, взяты первые %d";
inline constexpr const char* logDnsGuardOff = "защита от утечек DNS не включена: %v";

inline constexpr const char* errNoServers = "нет списка серверов";
inline constexpr const char* errServerSilent = "сервер не отвечает";
inline constexpr const char* errNoTunTraffic = "сервер отвечает, но трафик через адаптер не идёт";

}  // namespace orsan::connectionTexts
