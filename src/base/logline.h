#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace orsan {

// One line of the shared log: "YYYY/MM/DD HH:MM:SS message\r\n". The tray, the engine
// host and the proxy engine's error log all write this format into one file.
std::string logLine(const std::tm& localTime, std::string_view message);

// The current local time.
std::tm localNow();

}  // namespace orsan
