# Script test of the list key rules (ctest list_settings):
#   cmake -DSOURCE=<repo> -DWORK=<scratch folder> -DOPENSSL=<openssl> -P list_settings_test.cmake
# The configure rules of ORSAN_TEST_LIST_KEY, the same rules through a real configure, and
# the build's check that the compiled-in list verifies under the compiled-in key.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failures 0)

# expect(NAME OK|FAIL REGEX COMMAND...): runs the command; FAIL also wants REGEX in its output.
function(expect name want regex)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  string(REGEX REPLACE "[ \n]+" " " flat "${text}")
  if(want STREQUAL "OK" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: failed, expected to pass:\n${text}")
  elseif(want STREQUAL "FAIL" AND rc EQUAL 0)
    message(SEND_ERROR "${name}: passed, expected to fail")
  elseif(want STREQUAL "FAIL" AND NOT flat MATCHES "${regex}")
    message(SEND_ERROR "${name}: failed without '${regex}':\n${text}")
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()

# A key pair and a list signed with it, made the way the release recipe's tool does.
function(openssl_out var command)
  execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE out
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "'${command}' failed")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
function(signed_list file keyfile)
  file(WRITE "${WORK}/data.json" [=[{"v":1,"ts":5,"servers":[{"id":"r1","kind":"bridge","address":"203.0.113.1","port":443,"pbk":"k"}]}]=])
  openssl_out(sig "'${OPENSSL}' pkeyutl -sign -rawin -inkey ${keyfile} -in data.json | '${OPENSSL}' base64 -A")
  openssl_out(data "'${OPENSSL}' base64 -A -in data.json")
  file(WRITE "${file}" "{\"data\":\"${data}\",\"sig\":\"${sig}\"}")
endfunction()
foreach(name release other)
  openssl_out(ignored "'${OPENSSL}' genpkey -algorithm ed25519 -out ${name}.pem")
endforeach()
openssl_out(releaseKey "'${OPENSSL}' pkey -in release.pem -pubout -outform DER | tail -c 32 | '${OPENSSL}' base64 -A")
signed_list("${WORK}/release.json" release.pem)
signed_list("${WORK}/foreign.json" other.pem)

# The rules on their own.
file(WRITE "${WORK}/check.cmake" "cmake_minimum_required(VERSION 3.25)\ninclude(\"${SOURCE}/cmake/list_settings.cmake\")\n"
     "orsan_check_list_settings(\"\${TEST_KEY}\" \"${SOURCE}\" \"\${BINARY}\" \"\${KEY}\" \"\${LIST}\")\n")
include("${SOURCE}/cmake/list_settings.cmake")
set(devKey "${ORSAN_DEV_LIST_KEY}")
set(devList "${SOURCE}/resources/servers-dev.json")
set(notDefaults "differ from their defaults")
set(notPreset "no test preset's folder")
# name, test key, tree, key, list, OK or the failure's words
set(cases
  "test tree with the defaults|ON|build/linux|${devKey}|${devList}|OK"
  "world tree, the list by another spelling|ON|build/world|${devKey}|${SOURCE}/resources/../resources/servers-dev.json|OK"
  "test tree, release key|ON|build/linux|${releaseKey}|${devList}|${notDefaults}"
  "test tree, release list|ON|build/windows|${devKey}|${WORK}/release.json|${notDefaults}"
  "test tree, both|ON|build/tsan|${releaseKey}|${WORK}/release.json|${notDefaults}"
  "release tree|ON|build/release|${devKey}|${devList}|${notPreset}"
  "a folder of its own|ON|${WORK}/tree|${devKey}|${devList}|${notPreset}"
  "a name that only starts like a preset's|ON|build/linux2|${devKey}|${devList}|${notPreset}"
  "no test key: anything goes|OFF|${WORK}/tree|${releaseKey}|${WORK}/release.json|OK")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 testKey)
  list(GET f 2 tree)
  list(GET f 3 key)
  list(GET f 4 list)
  list(GET f 5 want)
  if(NOT IS_ABSOLUTE "${tree}")
    set(tree "${SOURCE}/${tree}")
  endif()
  set(regex "")
  if(NOT want STREQUAL "OK")
    set(regex "${want}")
    set(want FAIL)
  endif()
  expect("${name}" ${want} "${regex}" "${CMAKE_COMMAND}" -DTEST_KEY=${testKey} -DBINARY=${tree} -DKEY=${key}
         -DLIST=${list} -P "${WORK}/check.cmake")
endforeach()

# Through a real configure: tests (and so the test key) in a folder of its own fail early.
expect("configure with tests outside the presets" FAIL "${notPreset}"
       "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/tests-tree" -G Ninja -DORSAN_TESTS=ON)
# The release recipe's settings configure, and the build checks the list against the key.
expect("release configure" OK ""
       "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/release-tree" -G Ninja -DORSAN_TESTS=OFF -DORSAN_TEST_LIST_KEY=OFF
       -DORSAN_listPublicKey=${releaseKey} -DORSAN_defaultList=${WORK}/release.json)
expect("the release list verifies" OK ""
       "${CMAKE_COMMAND}" --build "${WORK}/release-tree" --target orsan_servers_list_verified)
file(COPY_FILE "${WORK}/foreign.json" "${WORK}/release.json")
# The copy may carry the stamp's own clock tick (or the source's time), and Ninja rebuilds
# only for a strictly newer input: date the replaced list a second after the stamp.
execute_process(COMMAND touch -r "${WORK}/release-tree/generated/default-list.verified" -d "+1 second"
                "${WORK}/release.json" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot date ${WORK}/release.json after the build's stamp")
endif()
expect("a list under another key stops the build" FAIL "does not verify under the list key"
       "${CMAKE_COMMAND}" --build "${WORK}/release-tree" --target orsan_servers_list_verified)
file(REMOVE_RECURSE "${WORK}")
