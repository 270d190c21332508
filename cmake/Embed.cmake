# hushway_embed(TARGET target OUTPUT file.cc NAMESPACE ns ITEMS Name=path ...)
#
# Turns files into byte arrays inside the program: each item becomes a function
# `std::string_view ns::Name()` in a generated source file added to `target`. The file is
# regenerated whenever one of the embedded files changes, so the program never reads them
# from the file system at run time.
function(hushway_embed)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT;NAMESPACE" "ITEMS" ${ARGN})
  set(paths)
  foreach(item IN LISTS ARG_ITEMS)
    string(REGEX REPLACE "^[^=]+=" "" path "${item}")
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" items "${ARG_ITEMS}")
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ARG_OUTPUT} -DNAMESPACE=${ARG_NAMESPACE}
            "-DITEMS=${items}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${ARG_ITEMS}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${ARG_OUTPUT})
endfunction()
