/*
 * Russian texts for a wrong list signature and an empty list.
 */
#pragma once

namespace orsan {

inline constexpr const char* errListSignature = "подпись списка серверов неверна";
inline constexpr const char* errListEmpty = "пустой список серверов";

}  // namespace orsan
