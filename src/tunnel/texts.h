/*
 * Russian wording for network, route and adapter failures.
 */
#pragma once
#include <string_view>

// The tunnel layer's fixed texts, byte for byte.
namespace orsan::texts {

inline constexpr std::string_view noInternet = "нет подключения к интернету";
// %d takes the error code; bestRoute also fills in 87 for an address that isn't IPv4.
inline constexpr std::string_view noInternetCode = "нет подключения к интернету (код %d)";
inline constexpr std::string_view routeTableUnavailable = "таблица маршрутов недоступна (код %d)";
// %v takes the netsh error, which names the failed command.
inline constexpr std::string_view serverRouteFailed = "маршрут к серверу: %v";
inline constexpr std::string_view adapterNotAppeared = "виртуальный адаптер не появился";
inline constexpr std::string_view adapterStayed = "адаптер остался после остановки, снимаю маршруты";

}  // namespace orsan::texts
