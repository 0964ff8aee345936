# A library that is not one of the system's KnownDLLs, imported the usual way, is looked
# for in the executable's folder first, before the system directory; the executable runs
# elevated from wherever the user saved it. Such libraries are imported at their first
# call instead (delay-loaded), and the program's load hook takes them from the system
# directory alone (platform/win32/system_library.cpp).
#
# orsan_delay_import(NAME): the target orsan_delay_NAME links in place of NAME, made from
# the toolchain's import library lib<NAME>.a with every procedure it names.
function(orsan_delay_import name)
  find_library(orsan_implib_${name} NAMES lib${name}.a REQUIRED)
  set(lib ${orsan_implib_${name}})
  execute_process(COMMAND ${CMAKE_DLLTOOL} --identify ${lib} OUTPUT_VARIABLE dll
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${lib} OUTPUT_VARIABLE symbols
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "__imp_[A-Za-z0-9_]+" imports "${symbols}")
  list(TRANSFORM imports REPLACE "^__imp_" "")
  list(REMOVE_DUPLICATES imports)
  list(SORT imports)
  list(JOIN imports "\n" exports)
  set(dir ${PROJECT_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
  # Run in its folder with names relative to it: the tool names its symbols after the
  # output path, and a build path would make every tree's executable differ.
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${name}.def --output-delaylib lib${name}_delay.a
                  WORKING_DIRECTORY ${dir} COMMAND_ERROR_IS_FATAL ANY)
  add_library(orsan_delay_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(orsan_delay_${name} PROPERTIES IMPORTED_LOCATION ${dir}/lib${name}_delay.a)
endfunction()

if(WIN32)
  foreach(name comctl32 mswsock winhttp)
    orsan_delay_import(${name})
  endforeach()
endif()
