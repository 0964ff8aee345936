#pragma once

// Error texts of the VLESS outbound, as they reach the log.
namespace orsan::vless::texts {

inline constexpr const char* badUserId = "VLESS: неверный id пользователя";
inline constexpr const char* badFlow = "VLESS: неизвестный flow \"%s\"";
inline constexpr const char* visionUdp443 =
    "VLESS: UDP на порт 443 с flow \"xtls-rprx-vision\" не пропускается (браузер перейдёт на TCP)";
inline constexpr const char* visionNeedsReality =
    "VLESS: flow \"xtls-rprx-vision\" работает только с security \"reality\"";
inline constexpr const char* badVersion = "VLESS: неверная версия клиента REALITY «%s»";
inline constexpr const char* badAddress = "VLESS: недопустимый адрес назначения";
inline constexpr const char* closedAfterRequest =
    "VLESS: сервер закрыл соединение сразу после запроса — неверный id пользователя или flow? (%s)";
inline constexpr const char* badFrame = "VLESS: неверный кадр Vision от сервера";
inline constexpr const char* badMuxFrame = "VLESS: неверный кадр mux от сервера, общее соединение для UDP закрыто";
inline constexpr const char* muxSilent =
    "VLESS: общее соединение для UDP не отвечает, UDP пойдёт через новое";
inline constexpr const char* muxClosed = "VLESS: общее соединение для UDP закрыто";
inline constexpr const char* badResponse =
    "VLESS: неожиданный ответ сервера (неверная версия ответа — возможно, неверный id пользователя)";

}  // namespace orsan::vless::texts
