#pragma once

namespace orsan::deviceTexts {

// The identity file is there but cannot be read, and the build has no fallback id.
inline constexpr const char* noUserID = "нет идентификатора пользователя: не читается файл %s";

}  // namespace orsan::deviceTexts
