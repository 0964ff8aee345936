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
orsan_setting(altCheckURL "https://www.orsan.test/" "Second connectivity probe: the root page of another site (any status below 400)")
include(${CMAKE_CURRENT_LIST_DIR}/list_settings.cmake)
orsan_setting(listPublicKey "${ORSAN_DEV_LIST_KEY}" "Ed25519 public key (base64 of 32 bytes) that verifies every server list")
orsan_setting(backendHosts "api1.orsan.test,api2.orsan.test" "The two backend hosts (host or host:port, comma-separated, in the order they are tried) for /api/servers and /api/register")
orsan_setting(fallbackID "" "User id (UUID text) for connections while the device is not registered; empty: the device's own id")
orsan_setting(realityVersion "26.7.28" "Client version x.y.z that the REALITY client announces")
# The compiled-in signed list: a file whose bytes are embedded (not a header setting).
set(ORSAN_defaultList "${CMAKE_CURRENT_LIST_DIR}/../resources/servers-dev.json" CACHE FILEPATH "Signed server list compiled into the executable")
# The world preset only: the list refresher's period is divided by ORSAN_WORLD_TIME_SCALE from
# the environment. Without it the program has no such variable at all.
option(ORSAN_WORLD_TIME "Let the environment shorten the list refresher's period (test world builds only)" OFF)
if(ORSAN_WORLD_TIME)
  add_compile_definitions(ORSAN_WORLD_TIME)
endif()
option(ORSAN_TEST_LIST_KEY "Generate a list key pair and a default list signed with it in the build tree (test builds)" ${ORSAN_TESTS})
orsan_check_list_settings("${ORSAN_TEST_LIST_KEY}" "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}"
                          "${ORSAN_listPublicKey}" "${ORSAN_defaultList}")
include(${CMAKE_CURRENT_LIST_DIR}/test_list_key.cmake)

# Called once all settings are declared (from src/CMakeLists.txt).
function(orsan_write_settings)
  set(body "// Generated from the build settings; edit the CMake cache, not this file.\n#pragma once\n#include <string_view>\n\nnamespace orsan::settings {\n")
  foreach(name ${ORSAN_SETTINGS_NAMES})
    string(APPEND body "inline constexpr std::string_view ${name} = R\"orsan(${ORSAN_${name}})orsan\";\n")
  endforeach()
  # The program version, from the project's own (the one place it is written).
  string(APPEND body "inline constexpr std::string_view programVersion = \"${PROJECT_VERSION}\";\n")
  string(APPEND body "}\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/orsan/settings.h CONTENT "${body}" @ONLY)
endfunction()
