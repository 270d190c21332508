# hushway_windows_icon(TARGET exe ICO file)
#
# Links the icon into `exe` as its first icon resource, which Explorer, the taskbar and the
# window use. The caller's directory must have enabled the RC language.
function(hushway_windows_icon)
  cmake_parse_arguments(ARG "" "TARGET;ICO" "" ${ARGN})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_icon.rc)
  file(WRITE ${rc} "1 ICON \"${ARG_ICO}\"\n")
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ARG_ICO})
  target_sources(${ARG_TARGET} PRIVATE ${rc})
endfunction()
