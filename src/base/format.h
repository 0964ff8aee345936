#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace orsan {

// One argument of a printf-style message; %s takes text, %d a number, %v either (and an
// error's text).
class FormatArg {
public:
    FormatArg(std::string_view text) : text_(text) {}
    FormatArg(const char* text) : text_(text) {}
    FormatArg(const std::string& text) : text_(text) {}
    FormatArg(const Error& error) : text_(error.text()) {}
    FormatArg(const Failure& error) : text_(error ? error->text() : std::string("<nil>")) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T number) : text_(std::to_string(number)) {}
    FormatArg(bool value) : text_(value ? "true" : "false") {}

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Formats with the verbs %s, %d and %v; "%%" is a percent sign. A verb without an argument
// is written as "%!v(MISSING)" so that a wrong call shows in the log instead of crashing.
std::string formatf(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string sformat(std::string_view format, const Args&... args) {
    return formatf(format, {FormatArg(args)...});
}

}  // namespace orsan
