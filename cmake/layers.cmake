# One static library per layer. Sources: every .cpp of the layer's folder; the platform
# layer adds its posix/ or win32/ half.
function(orsan_warnings target)
  if(MSVC)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(ORSAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ORSAN_TSAN)
    # GCC warns that ThreadSanitizer does not model Asio's fences; the engine comes into
    # the sanitized tree only through the entry check's key test, which runs no event loop.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

if(WIN32)
  set(ORSAN_PLATFORM_DIR win32)
else()
  set(ORSAN_PLATFORM_DIR posix)
endif()

# orsan_layer(NAME [DEPS lib...] [SUBDIRS dir...]): SUBDIRS are folders of the layer whose
# .cpp files (and their own posix/ or win32/ half) belong to it too.
function(orsan_layer name)
  cmake_parse_arguments(L "" "" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${ORSAN_PLATFORM_DIR}/*.cpp)
  foreach(sub ${L_SUBDIRS})
    file(GLOB sub_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/${ORSAN_PLATFORM_DIR}/*.cpp)
    list(APPEND srcs ${sub_srcs})
  endforeach()
  if(NOT srcs)
    # A layer that has no code yet.
    add_library(orsan_${name} INTERFACE)
    target_include_directories(orsan_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(orsan_${name} INTERFACE ${L_DEPS})
    return()
  endif()
  add_library(orsan_${name} STATIC ${srcs})
  target_include_directories(orsan_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(orsan_${name} PUBLIC ${L_DEPS})
  orsan_warnings(orsan_${name})
endfunction()

# orsan_test(NAME SOURCES... LIBS lib...): one GoogleTest binary. Natively each test
# binary is a CTest test; the Windows build leaves them to scripts/test, which runs them
# under Wine.
function(orsan_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orsan_test_support GTest::gmock GTest::gtest_main)
  orsan_warnings(${name})
  if(NOT WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# Test sources of a folder: *_test.cpp everywhere, *_posix_test.cpp natively only,
# *_win32_test.cpp in the Windows build only.
function(orsan_test_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(result "")
  foreach(f ${all})
    if(f MATCHES "_posix_test\\.cpp$" AND WIN32)
      continue()
    endif()
    if(f MATCHES "_win32_test\\.cpp$" AND NOT WIN32)
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
