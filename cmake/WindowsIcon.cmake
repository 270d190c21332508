# hushway_windows_icon(TARGET exe SVG file)
#
# Draws the SVG at the sizes Windows shows (16 to 256 pixels) with rsvg-convert, packs them
# into <exe>.ico with icotool (the largest kept as PNG), and links the icon into `exe` as its
# first icon resource, which Explorer, the taskbar and the window use. The .ico stays in the
# build folder for the installer. The caller's directory must have enabled the RC language.
function(hushway_windows_icon)
  cmake_parse_arguments(ARG "" "TARGET;SVG" "" ${ARGN})
  find_program(HUSHWAY_RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(HUSHWAY_ICOTOOL icotool REQUIRED)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/icon)
  set(small)
  foreach(size 16 24 32 48 64 256)
    set(png ${dir}/${size}.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                       COMMAND ${HUSHWAY_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${ARG_SVG}
                       DEPENDS ${ARG_SVG} VERBATIM)
    if(size EQUAL 256)
      set(large ${png})
    else()
      list(APPEND small ${png})
    endif()
  endforeach()
  set(ico ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.ico)
  add_custom_command(OUTPUT ${ico}
                     COMMAND ${HUSHWAY_ICOTOOL} -c -o ${ico} ${small} -r ${large}
                     DEPENDS ${small} ${large} VERBATIM)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_icon.rc)
  file(WRITE ${rc} "1 ICON \"${ico}\"\n")
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${ico})
  target_sources(${ARG_TARGET} PRIVATE ${rc})
endfunction()
