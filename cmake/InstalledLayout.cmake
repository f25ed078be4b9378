# The installed layout's folders (one home: cmake/Install.cmake installs into them, and
# platform/include/platform/Installation.h gives them to the programs, compiled in).
#   CORVANE_INSTALLED_PREFIX  the prefix of the Debian packages (cpack's /usr); a program
#                             run for a caller of another account (through pkexec) trusts
#                             the folders below it alone. An installation below another
#                             prefix (cmake --install --prefix P) that the privileged road
#                             must serve is configured with -DCORVANE_INSTALLED_PREFIX=P.
#   CORVANE_PRIVATE_DIR       the private folder (service program, libraries, components,
#                             the configuration program and its helper), below the prefix
#   CORVANE_INSTALLED_STATE_ROOT  the installed server's state root (the unit's
#                             StateDirectory=)
include(GNUInstallDirs)
set(CORVANE_INSTALLED_PREFIX "/usr" CACHE PATH "the prefix the packages install below (the trusted installed layout)")
set(CORVANE_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/corvane)
set(CORVANE_INSTALLED_STATE_ROOT /var/lib/corvane)
set(CORVANE_INSTALLED_LIBRARY_FOLDER ${CORVANE_INSTALLED_PREFIX}/${CORVANE_PRIVATE_DIR})
set(CORVANE_INSTALLED_TOOL_FOLDER ${CORVANE_INSTALLED_PREFIX}/${CMAKE_INSTALL_BINDIR})
