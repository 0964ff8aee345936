#pragma once
#include <string_view>

// The user-facing texts of the tray process, byte for byte.
namespace orsan::texts {

// Status texts (setStatus); only statusWorking comes with the connected flag.
inline constexpr std::string_view statusConnecting = "подключается…";
inline constexpr std::string_view statusWorking = "работает";
inline constexpr std::string_view statusOff = "выключен";
inline constexpr std::string_view statusReconnecting = "переподключается…";
inline constexpr std::string_view statusNoInternet = "нет интернета, включится сам, когда появится сеть";
// Followed by the reason and statusFailedEnd.
inline constexpr std::string_view statusFailedStart = "не подключён, интернет идёт без VPN (";
inline constexpr std::string_view statusFailedEnd = ")";
inline constexpr std::string_view statusLinkLost = "связь пропала, переподключаюсь…";
inline constexpr std::string_view statusListUpdated = "обновился список серверов, переподключаюсь…";

// The status line and the tooltip put these before the status text.
inline constexpr std::string_view statusTitlePrefix = "VPN: ";
inline constexpr std::string_view tooltipPrefix = "Orsan VPN — ";
inline constexpr std::string_view statusTitleAtStart = "VPN: запускается…";
inline constexpr std::string_view tooltipAtStart = "Orsan VPN — отключено";

// Menu items: title and tooltip.
inline constexpr std::string_view enableTitle = "Включить VPN";
inline constexpr std::string_view enableTip = "Включить и держать включённым";
inline constexpr std::string_view disableTitle = "Выключить VPN";
inline constexpr std::string_view disableTip = "Выключить, пока не включите снова";
inline constexpr std::string_view reconnectTitle = "Переподключить";
inline constexpr std::string_view reconnectTip = "Переподключиться заново прямо сейчас";
inline constexpr std::string_view autostartTitle = "Запускать вместе с Windows";
inline constexpr std::string_view logTitle = "Открыть журнал";
inline constexpr std::string_view logTip = "Если что-то не работает — пришлите этот файл";
inline constexpr std::string_view siteTitle = "Сайт Orsan VPN";
inline constexpr std::string_view quitTitle = "Выход";

// Shown at start when the data directory failed its check; the reason follows.
inline constexpr std::string_view dataDirUnusable =
    "Папка данных не используется: %v\n\nЖурнал, устройство и список серверов не сохраняются.";

// Logged when the autostart task could not be written; the reason follows.
inline constexpr std::string_view autostartNotSet = "автозапуск не настроен: %v";

}  // namespace orsan::texts
