# Script mode: fails unless the signed list LIST ({"data":base64,"sig":base64}) verifies
# under KEY, the base64 of an Ed25519 public key, with OPENSSL; then touches STAMP.
function(fail why)
  message(FATAL_ERROR "The compiled-in server list ${LIST} ${why} (ORSAN_defaultList, ORSAN_listPublicKey).")
endfunction()

if(NOT KEY MATCHES "^[A-Za-z0-9+/]+=*$")
  fail("cannot be checked: the list key is not base64")
endif()
file(READ "${LIST}" text)
string(JSON data ERROR_VARIABLE bad GET "${text}" data)
if(bad)
  fail("is not a signed list: ${bad}")
endif()
string(JSON sig ERROR_VARIABLE bad GET "${text}" sig)
if(bad)
  fail("is not a signed list: ${bad}")
endif()
# The product's decoder skips line breaks inside the text.
string(REGEX REPLACE "[\r\n]" "" data "${data}")
string(REGEX REPLACE "[\r\n]" "" sig "${sig}")

set(dir "${STAMP}.work")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/data.b64" "${data}")
file(WRITE "${dir}/sig.b64" "${sig}")
# The DER head of an Ed25519 public key is 12 bytes, so its base64 and the key's join up.
file(WRITE "${dir}/key.pem" "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA${KEY}\n-----END PUBLIC KEY-----\n")
foreach(part data sig)
  execute_process(COMMAND "${OPENSSL}" base64 -d -A -in ${part}.b64 -out ${part}.bin WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    fail("has a ${part} member that is not base64")
  endif()
endforeach()
execute_process(COMMAND "${OPENSSL}" pkeyutl -verify -pubin -inkey key.pem -rawin -in data.bin -sigfile sig.bin
                WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE "${dir}")
if(NOT rc EQUAL 0)
  fail("does not verify under the list key")
endif()
file(TOUCH "${STAMP}")
