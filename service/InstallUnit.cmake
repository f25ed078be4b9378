# Writes the installed systemd unit from service/corvane.service.in; `cmake --install`
# (and so the Debian package) runs it, with CMAKE_INSTALL_PREFIX as the install gives it.
# In: CORVANE_UNIT_TEMPLATE_FILE, CORVANE_UNIT_DIR and CORVANE_PRIVATE_DIR (below the
# prefix), CORVANE_DISPLAY_NAME. The fields are filled as SystemdUnit::Text fills them:
# a field alone on its line that gets nothing takes its line with it.
set(private "${CMAKE_INSTALL_PREFIX}/${CORVANE_PRIVATE_DIR}")
set(UNIT_ORIGIN "Installed with Corvane; changes belong in a drop-in (systemctl edit corvane).")
set(DESCRIPTION "${CORVANE_DISPLAY_NAME}")
set(SERVICE_ACCOUNT "User=corvane\nGroup=corvane\nSupplementaryGroups=shadow\nCapabilityBoundingSet=\nAmbientCapabilities=")
set(STATE_DIRECTORIES "StateDirectory=corvane\nStateDirectoryMode=0750\nLogsDirectory=corvane")
set(ROOT_ASSIGNMENT "\"CORVANE_ROOT=/var/lib/corvane\"")
set(START_PREPARATION "ExecStartPre=\"${private}/corvane-prepare\"")
set(PROGRAM "\"${private}/CorvaneService\"")
file(READ "${CORVANE_UNIT_TEMPLATE_FILE}" unit)
foreach(name UNIT_ORIGIN DESCRIPTION SERVICE_ACCOUNT STATE_DIRECTORIES ROOT_ASSIGNMENT START_PREPARATION PROGRAM)
  if("${${name}}" STREQUAL "")
    string(REPLACE "\n@${name}@\n" "\n" unit "${unit}")
  endif()
  string(REPLACE "@${name}@" "${${name}}" unit "${unit}")
endforeach()
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CORVANE_UNIT_DIR}/corvane.service")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${unit}")
