#pragma once

// Why an entry of the list stays out of the document, in the engine's own words.
namespace orsan::configTexts {

inline constexpr const char* duplicateTag = "тег «%s» уже занят";
inline constexpr const char* badPort = "неверный порт %d";
inline constexpr const char* emptyAddress = "пустой адрес";
inline constexpr const char* badUserID = "неверный идентификатор пользователя";
inline constexpr const char* unknownFlow = "неизвестный flow «%s»";
inline constexpr const char* badPublicKey = "неверный открытый ключ";
inline constexpr const char* badShortID = "неверный shortId";

}  // namespace orsan::configTexts
