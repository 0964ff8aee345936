/*
 * Wraps the two embedded icon files as named tray icons, each built on first use and returned by
 * reference.
 */
#include "app/icons.h"

#include <cstddef>

namespace orsan {

namespace embedded {
// Declared without a length, so sizeof can't be used here and each array needs its size constant.
extern const unsigned char iconOnFile[];
extern const std::size_t iconOnFile_size;
extern const unsigned char iconOffFile[];
extern const std::size_t iconOffFile_size;
}  // namespace embedded

namespace {

// Returns a view, not a copy; the arrays have static storage, so it stays valid.
std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

const platform::TrayIcon& iconOn() {
    static const platform::TrayIcon icon{"on", bytes(embedded::iconOnFile, embedded::iconOnFile_size)};
    return icon;
}

const platform::TrayIcon& iconOff() {
    static const platform::TrayIcon icon{"off", bytes(embedded::iconOffFile, embedded::iconOffFile_size)};
    return icon;
}

}  // namespace orsan
