# orvane_embed_directory(<target> <dir> <prefix> <function>)
# Compiles every file under <dir> into <target>. The generated source defines
# `const orvane::EmbeddedFS& <function>()` (a namespace-qualified name) whose
# paths are "<prefix>/<path relative to dir>". Each file comes with its
# gzip-compressed form (zlib, level 9; left out when it is not smaller) and a
# strong entity tag for each form, both made at build time by
# cmake/embed_files.cmake on the build machine, so cross builds get the same
# bytes. The bytes are pulled in with the assembler's .incbin, so large assets
# cost nothing at compile time.
set(ORVANE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake")

function(orvane_embed_directory target dir prefix function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  list(SORT files)
  string(MAKE_C_IDENTIFIER "${target}_${prefix}" sym)
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${function}")
  set(ns "${CMAKE_MATCH_1}")
  set(fname "${CMAKE_MATCH_2}")
  if(NOT fname)
    message(FATAL_ERROR "orvane_embed_directory: give a namespace-qualified function name")
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${sym}_embedded")
  set(out "${work}.cpp")
  # What the build step needs, written once per configuration: the list of
  # files is fixed until the next one (CONFIGURE_DEPENDS notices new files).
  set(manifest "${work}/manifest.cmake")
  file(CONFIGURE OUTPUT "${manifest}" CONTENT "set(EMBED_DIR [==[${dir}]==])
set(EMBED_FILES [==[${files}]==])
set(EMBED_PREFIX [==[${prefix}]==])
set(EMBED_SYMBOL [==[${sym}]==])
set(EMBED_NAMESPACE [==[${ns}]==])
set(EMBED_FUNCTION [==[${fname}]==])
set(EMBED_WORK [==[${work}]==])
set(EMBED_OUTPUT [==[${out}]==])
" @ONLY)
  set(compressed "")
  set(i 0)
  foreach(f IN LISTS files)
    list(APPEND compressed "${work}/${i}.gz")
    math(EXPR i "${i} + 1")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    BYPRODUCTS ${compressed}
    COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${manifest}" -P "${ORVANE_EMBED_SCRIPT}"
    DEPENDS ${files} "${manifest}" "${ORVANE_EMBED_SCRIPT}"
    COMMENT "Compressing and embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
