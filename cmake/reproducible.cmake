# The Windows executable is the same bytes whoever builds it, wherever: no build paths
# (assertion texts carry file names) and no link time in the PE header.
if(WIN32)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
