#pragma once

// The texts of the platform layer's errors; the path comes first.
namespace orsan::platform::texts {

inline constexpr const char* linkInPath = "%s: в пути папки есть ссылка или точка повторной обработки";
inline constexpr const char* notAdminsOnly = "%s: папку может изменить не только администратор";

}  // namespace orsan::platform::texts
