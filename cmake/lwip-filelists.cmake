# lwIP's source lists from LWIP_DIR, for the build and the fuzz project alike, without their
# documentation part, whose Doxygen look-up prints a notice at every configure.
file(READ ${LWIP_DIR}/src/Filelists.cmake orsan_lwip_lists)
string(FIND "${orsan_lwip_lists}" "set(DOXYGEN_DIR" orsan_lwip_docs)
if(orsan_lwip_docs GREATER 0)
  string(SUBSTRING "${orsan_lwip_lists}" 0 ${orsan_lwip_docs} orsan_lwip_lists)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lwip-filelists.cmake CONTENT "${orsan_lwip_lists}" @ONLY)
include(${CMAKE_BINARY_DIR}/lwip-filelists.cmake)
