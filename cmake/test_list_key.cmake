# Test builds make their own list key pair in the build tree and compile in its public
# half and a default list signed with it, so that tests sign lists the product accepts.
# The key never leaves the build tree.
if(NOT ORSAN_TEST_LIST_KEY)
  return()
endif()
set(dir ${PROJECT_BINARY_DIR}/test-list-key)
file(MAKE_DIRECTORY ${dir})

function(orsan_openssl_run)
  execute_process(COMMAND sh -c "${ARGV0}" WORKING_DIRECTORY ${dir}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "test list key: '${ARGV0}' failed")
  endif()
  set(openssl_out "${out}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS ${dir}/list.pem)
  orsan_openssl_run("'${ORSAN_OPENSSL}' genpkey -algorithm ed25519 -out list.pem")
endif()
orsan_openssl_run("'${ORSAN_OPENSSL}' pkey -in list.pem -pubout -outform DER | tail -c 32 | '${ORSAN_OPENSSL}' base64 -A")
set(ORSAN_listPublicKey "${openssl_out}")
orsan_openssl_run("'${ORSAN_OPENSSL}' pkey -in list.pem -outform DER | tail -c 32 | '${ORSAN_OPENSSL}' base64 -A")
set(seed "${openssl_out}")

set(data [=[{"v":1,"ts":1000,"servers":[{"id":"b1","name":"Мост","kind":"bridge","address":"192.0.2.1","port":8443,"sni":"www.orsan.test","pbk":"3o5PbUDJTh8BQ1V9dbb5EJq7JJQDmr_uGn24j0R3IhY","sid":"6ba85179e30d4fc2","flow":"xtls-rprx-vision"},{"id":"d1","name":"Прямой","kind":"direct","address":"198.51.100.1","port":8443,"sni":"www.orsan.test","pbk":"bdK9dcx4k0X8dTWqhPqr3QEoRjQj_vrSJjmtpr5IA0E","sid":"1c2d3e4f","flow":"xtls-rprx-vision"}]}]=])
file(CONFIGURE OUTPUT ${dir}/data.json CONTENT "${data}" @ONLY)
orsan_openssl_run("'${ORSAN_OPENSSL}' pkeyutl -sign -rawin -inkey list.pem -in data.json | '${ORSAN_OPENSSL}' base64 -A")
set(sig "${openssl_out}")
orsan_openssl_run("'${ORSAN_OPENSSL}' base64 -A -in data.json")
# Written only when the bytes change, so that a repeat configure rebuilds nothing.
file(CONFIGURE OUTPUT ${dir}/servers.json CONTENT "{\"data\":\"${openssl_out}\",\"sig\":\"${sig}\"}" @ONLY)
set(ORSAN_defaultList ${dir}/servers.json)

file(CONFIGURE OUTPUT ${dir}/orsan/test_list_key.h @ONLY CONTENT
     "// Generated at configure time: the test build's list signing key.\n#pragma once\n#include <string_view>\n\nnamespace orsan::test {\ninline constexpr std::string_view listPrivateKey = \"${seed}\";\ninline constexpr std::string_view listPublicKey = \"${ORSAN_listPublicKey}\";\n}\n")
set(ORSAN_TEST_LIST_KEY_INCLUDE ${dir})
