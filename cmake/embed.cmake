# Embeds files into the binary byte for byte. Each (symbol, file) pair becomes
# `extern const std::string_view kSymbol` in embedded/<name>.h (a file given as
# "a.py+b.py" is the two files' bytes one after the other), declared in
# namespace drovar::embedded; the bytes are written as a char array so nothing
# in the file (quotes, backslashes, raw-string delimiters) needs escaping.
function(drovar_embed_files target name)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(header ${out_dir}/${name}.h)
  set(source ${out_dir}/${name}.cc)
  set(pairs ${ARGN})
  set(inputs "")
  set(args "")
  while(pairs)
    list(POP_FRONT pairs sym joined_files)
    # "a+b" embeds the two files as one text, a's bytes first.
    string(REPLACE "+" ";" files "${joined_files}")
    set(paths "")
    foreach(file ${files})
      list(APPEND inputs ${PROJECT_SOURCE_DIR}/${file})
      list(APPEND paths ${PROJECT_SOURCE_DIR}/${file})
    endforeach()
    string(REPLACE ";" "+" paths "${paths}")
    list(APPEND args "${sym}=${paths}")
  endwhile()
  string(REPLACE ";" "|" joined "${args}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${out_dir} -DNAME=${name} "-DPAIRS=${joined}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${name} files"
    VERBATIM)
  add_library(${target} STATIC ${source})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# The Python programs the run command starts: embedded/python.h.
function(drovar_embed_python target)
  drovar_embed_files(${target} python ${ARGN})
endfunction()
