# corvane_install_compressed(FILE <source> DESTINATION <folder> [RENAME <name>] COMPONENT <component>)
#
# Installs <source> compressed as Debian policy wants manual pages and changelogs:
# gzip -9n (best compression, no file name or time stamp inside, so the same source
# always gives the same bytes). The .gz file is made in the build folder by a target of
# the default build (the name without ".gz" is <source>'s file name, or RENAME).
function(corvane_install_compressed)
  cmake_parse_arguments(arg "" "FILE;DESTINATION;RENAME;COMPONENT" "" ${ARGN})
  get_filename_component(name "${arg_FILE}" NAME)
  if(arg_RENAME)
    set(name "${arg_RENAME}")
  endif()
  string(MAKE_C_IDENTIFIER "${arg_DESTINATION}/${name}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/compressed/${id}/${name}.gz")
  add_custom_command(OUTPUT "${out}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/compressed/${id}"
                     COMMAND gzip -9n -c "${arg_FILE}" > "${out}"
                     DEPENDS "${arg_FILE}" VERBATIM)
  add_custom_target("gz_${id}" ALL DEPENDS "${out}")
  install(FILES "${out}" DESTINATION "${arg_DESTINATION}" COMPONENT ${arg_COMPONENT})
endfunction()
