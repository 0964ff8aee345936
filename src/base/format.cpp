/*
 * Copies the format and replaces verbs with the arguments in order; the three verbs act alike,
 * because each argument is already text. Surplus arguments are ignored.
 */
#include "base/format.h"

namespace orsan {

std::string formatf(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A percent sign that ends the format has no verb and is written as it is.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
            continue;
        }
        // An unknown verb is copied and uses up no argument.
        if (verb != 's' && verb != 'd' && verb != 'v') {
            out += '%';
            out += verb;
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        out += next->text();
        ++next;
    }
    return out;
}

}  // namespace orsan
