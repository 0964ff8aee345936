# Build settings: cache variables written into one generated header. The defaults are
# development values (hosts under ".test", documentation-range addresses).
set(ORSAN_SETTINGS_ENTRIES "" CACHE INTERNAL "")

# orsan_setting(NAME DEFAULT DOC): a text setting, available as settings::NAME.
macro(orsan_setting name default doc)
  set(ORSAN_${name} "${default}" CACHE STRING "${doc}")
  list(APPEND ORSAN_SETTINGS_NAMES ${name})
endmacro()

orsan_setting(siteURL "https://orsan.test/" "The web site opened from the menu")
orsan_setting(checkURL "https://check.orsan.test/generate_204" "Connectivity probe (HTTPS, answers 204); also the engine observatory's probe URL")
orsan_setting(altCheckURL "https://check2.orsan.test/generate_204" "Second connectivity probe")
orsan_setting(realityVersion "26.7.28" "Client version x.y.z that the REALITY session id announces; recent servers refuse less than 26.3.27")

# Called once all settings are declared (from src/CMakeLists.txt).
function(orsan_write_settings)
  set(body "// Generated from the build settings; edit the CMake cache, not this file.\n#pragma once\n#include <string_view>\n\nnamespace orsan::settings {\n")
  foreach(name ${ORSAN_SETTINGS_NAMES})
    string(APPEND body "inline constexpr std::string_view ${name} = R\"orsan(${ORSAN_${name}})orsan\";\n")
  endforeach()
  string(APPEND body "}\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/orsan/settings.h CONTENT "${body}" @ONLY)
endfunction()
