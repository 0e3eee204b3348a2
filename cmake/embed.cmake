# Embeds Python programs into the binary byte for byte. Each (symbol, file) pair
# becomes `extern const std::string_view kSymbol` in embedded/python.h, declared
# in namespace drovar::embedded; the bytes are written as a char array so nothing
# in the file (quotes, backslashes, raw-string delimiters) needs escaping.
function(drovar_embed_python target)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(header ${out_dir}/python.h)
  set(source ${out_dir}/python.cc)
  set(pairs ${ARGN})
  set(inputs "")
  set(args "")
  while(pairs)
    list(POP_FRONT pairs sym file)
    list(APPEND inputs ${PROJECT_SOURCE_DIR}/${file})
    list(APPEND args "${sym}=${PROJECT_SOURCE_DIR}/${file}")
  endwhile()
  string(REPLACE ";" "|" joined "${args}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${out_dir} "-DPAIRS=${joined}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding Python programs"
    VERBATIM)
  add_library(${target} STATIC ${source})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
