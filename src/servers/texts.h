#pragma once

namespace orsan {

inline constexpr const char* errListSignature = "подпись списка серверов неверна";
inline constexpr const char* errListEmpty = "пустой список серверов";
// The reason an entry is left out: its address (or the one its name resolved to) is not an
// internet address.
inline constexpr const char* unroutableAddress = "недопустимый адрес %s";

}  // namespace orsan
