#pragma once

// The texts of the platform layer: its errors (the path comes first) and its log lines.
namespace orsan::platform::texts {

inline constexpr const char* linkInPath = "%s: в пути папки есть ссылка или точка повторной обработки";
inline constexpr const char* notAdminsOnly = "%s: папку может изменить не только администратор";

// The first line of a log that passed its limit and was started anew.
inline constexpr const char* logRestarted = "журнал дорос до 1 МиБ и начат заново";

}  // namespace orsan::platform::texts
