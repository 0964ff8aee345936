/*
 * Wording for the engine layer's log lines, errors and answers, kept in one place. The %v and %d
 * marks are filled by a formatter such as sformat, so an edited text must keep its marks in the
 * same number and order.
 */
#pragma once
#include <string_view>

// The engine layer's fixed texts, byte for byte.
namespace orsan::texts {

inline constexpr std::string_view engineDiedUnexpectedly = "движок неожиданно завершился";
inline constexpr std::string_view engineNoAnswer = "движок не ответил за минуту";
inline constexpr std::string_view engineNotStarted = "движок не запустился: %v";
inline constexpr std::string_view engineNotEnded = "движок не завершился";
inline constexpr std::string_view engineNotReading = "движок не читает команды, завершаю его";
inline constexpr std::string_view noSettings = "ERR нет настроек";
inline constexpr std::string_view driverNotSaved = "не удалось сохранить драйвер: %v";
inline constexpr std::string_view driverNotLoaded = "не удалось загрузить драйвер Wintun: %v";
inline constexpr std::string_view bindingFailed = "движок: привязка к сетевой карте %d не удалась: %v";

}  // namespace orsan::texts
