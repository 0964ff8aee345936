# The list key and the compiled-in list can only be replaced knowingly. The test key pair of
# ORSAN_TEST_LIST_KEY overrides ORSAN_listPublicKey and ORSAN_defaultList, and the option
# is cached, so a tree once configured with tests keeps it: configure fails rather than
# embed the throwaway key in place of values given on the command line, or in a tree that
# is not one of the test presets' folders (what ships comes from build/release).
set(ORSAN_TEST_PRESETS linux windows world tsan asan)
# The development key; its private half is not kept anywhere.
set(ORSAN_DEV_LIST_KEY "Uf6xasr0VUo9foNgNPvjhBozp7fjOURXjfLKI3Yj69U=")
set(ORSAN_DEV_LIST "${CMAKE_CURRENT_LIST_DIR}/../resources/servers-dev.json")
get_filename_component(ORSAN_DEV_LIST "${ORSAN_DEV_LIST}" ABSOLUTE)

# orsan_check_list_settings(TEST_KEY SOURCE_DIR BINARY_DIR KEY LIST): fails the configure
# where the rules above are broken. KEY and LIST are the values asked for (the cache's).
function(orsan_check_list_settings test_key source binary key list)
  if(NOT test_key)
    return()
  endif()
  set(folders "")
  foreach(preset ${ORSAN_TEST_PRESETS})
    get_filename_component(folder "${source}/build/${preset}" REALPATH)
    list(APPEND folders "${folder}")
  endforeach()
  get_filename_component(tree "${binary}" REALPATH)
  if(NOT tree IN_LIST folders)
    message(FATAL_ERROR "ORSAN_TEST_LIST_KEY is ON in ${binary}, which is no test preset's folder "
            "(build/linux, build/windows, build/world, build/tsan, build/asan): this tree would embed a "
            "throwaway list key. Build what ships with 'cmake --preset release' (docs/release.md); "
            "elsewhere configure with -DORSAN_TESTS=OFF -DORSAN_TEST_LIST_KEY=OFF.")
  endif()
  get_filename_component(asked "${list}" REALPATH)
  get_filename_component(dev "${ORSAN_DEV_LIST}" REALPATH)
  if(NOT key STREQUAL ORSAN_DEV_LIST_KEY OR NOT asked STREQUAL dev)
    message(FATAL_ERROR "ORSAN_TEST_LIST_KEY is ON, so ORSAN_listPublicKey and ORSAN_defaultList would be "
            "replaced by the test key pair, but they differ from their defaults. A release key and list "
            "belong in the release tree: 'cmake --preset release' (docs/release.md).")
  endif()
endfunction()

# orsan_verify_list_at_build(TARGET LIST KEY): TARGET builds only once the signed list LIST
# verifies under KEY (base64), so no executable carries a list its own key refuses.
set(ORSAN_VERIFY_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/verify_list.cmake)
function(orsan_verify_list_at_build target list key)
  set(stamp ${PROJECT_BINARY_DIR}/generated/default-list.verified)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DKEY=${key} -DOPENSSL=${ORSAN_OPENSSL} -DSTAMP=${stamp}
            -P ${ORSAN_VERIFY_LIST_SCRIPT}
    DEPENDS ${list} ${ORSAN_VERIFY_LIST_SCRIPT}
    COMMENT "Verifying the compiled-in server list under the list key"
    VERBATIM)
  add_custom_target(${target}_list_verified DEPENDS ${stamp})
  add_dependencies(${target} ${target}_list_verified)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(ORSAN_OPENSSL openssl REQUIRED)
endif()
