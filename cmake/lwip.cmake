# lwIP from Debian's source package (scripts/setup unpacks it into /usr/src/lwip), built as
# a C library with our own options in src/proxy/tun/lwip. Nothing of it enters the tree.
set(LWIP_DIR /usr/src/lwip)
if(NOT EXISTS ${LWIP_DIR}/src/Filelists.cmake)
  message(FATAL_ERROR "lwIP sources missing in ${LWIP_DIR}: run scripts/setup")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/lwip-filelists.cmake)
add_library(orsan_lwip STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS})
target_include_directories(orsan_lwip SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/src/proxy/tun/lwip
                           ${LWIP_DIR}/src/include)
set_target_properties(orsan_lwip PROPERTIES C_STANDARD 99)
# Third-party code: its warnings are not ours to fix.
target_compile_options(orsan_lwip PRIVATE -w)
