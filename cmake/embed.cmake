# orsan_embed(TARGET SYMBOL FILE): compiles the bytes of FILE into TARGET as
#   extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL_size;
# in namespace orsan::embedded. The file is read at build time, so a changed input
# rebuilds the array.
set(ORSAN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(orsan_embed target symbol file)
  set(out ${PROJECT_BINARY_DIR}/generated/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${ORSAN_EMBED_SCRIPT}
    DEPENDS ${file} ${ORSAN_EMBED_SCRIPT}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
