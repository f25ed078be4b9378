# Installation (`cmake --install build [--prefix P]`, DESTDIR too) and the Debian packages
# (`cd build && cpack -G DEB`): corvane, the server and its tools (component server, no
# Qt), and corvane-config, the configuration program (component config, needs corvane),
# each with a -dbgsym package that holds the debug information stripped from it.
#
#   bin/                     the administrators' and users' tools (cvstatus too)
#   lib/corvane/             the service program, the server library, the components
#                            and the shared libraries, beside each other as in the build
#                            folder (the service loads libCorvane.so from its own folder;
#                            every program finds its libraries through its RPATH), and
#                            corvane-prepare, the unit's step before each start
#   share/corvane/           first-run.reg, the installation's own settings of a new
#                            state root (language, port, event log level)
#   bin/CorvaneGUI           a link to the configuration program in lib/corvane/, beside
#                            its helper cvguihelper and the wizard libCVSetupWizard.so
#   share/applications/      corvane-config.desktop, the configuration program's entry
#   share/polkit-1/actions/  org.corvane.config.policy, the polkit actions of the
#                            configuration program's privileged road (pkexec, polkitd)
#   /etc/pam.d/corvane       the PAM service of system-account log-ins (a conffile: the
#                            administrator's edits survive an upgrade)
#   share/doc/<package>/     copyright (machine-readable, MIT) and changelog.gz
#   lib/systemd/system/      corvane.service: the account corvane, /var/lib/corvane as
#                            state root (StateDirectory=, StateDirectoryMode=0750; UMask=0027
#                            keeps what it makes private to the account; postinst
#                            takes "other" off an existing /var/lib/corvane), confined
#                            (service/corvane.service.in gives each setting's reason)
#   lib/sysusers.d/          corvane.conf: the service account
# corvane-config:
#   bin/CorvaneGUI           a link to the configuration program in lib/corvane/, beside
#                            its helper cvguihelper and the wizard libCVSetupWizard.so
#   bin/cvsetup              the wizard's silent installation (it links the wizard, which
#                            links Qt, so it cannot go into corvane)
#   share/applications/      corvane-config.desktop, the configuration program's entry
# (lib/ is CMAKE_INSTALL_LIBDIR for the private folder.) The man pages install from
# man/CMakeLists.txt, compressed (cmake/InstallCompressed.cmake).
# (The folders themselves, and the prefix the programs trust, are set in
# cmake/InstalledLayout.cmake.)
set(CORVANE_UNIT_DIR lib/systemd/system)

# Relative paths between the installed folders, the same below any prefix.
file(RELATIVE_PATH bin_to_private /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CORVANE_PRIVATE_DIR})
file(RELATIVE_PATH BIN_FROM_PRIVATE /prefix/${CORVANE_PRIVATE_DIR} /prefix/${CMAKE_INSTALL_BINDIR})
file(RELATIVE_PATH DATA_FROM_PRIVATE /prefix/${CORVANE_PRIVATE_DIR} /prefix/${CMAKE_INSTALL_DATADIR}/corvane)

set(CORVANE_TOOLS cvreg cvregsvr cvevents cvvault cvlogin cvfile cvctl cvfilter cvbackup cvvrl cvstatus)
set(CORVANE_PRIVATE_TARGETS CorvaneService Corvane CorvaneModule ZLControlService cvplatform Querrow Folgard
                            Sievegate cvtextfilter CVCleaner CVCompressor)
set_target_properties(${CORVANE_TOOLS} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")
set_target_properties(${CORVANE_PRIVATE_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${CORVANE_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS ${CORVANE_PRIVATE_TARGETS}
        RUNTIME DESTINATION ${CORVANE_PRIVATE_DIR} COMPONENT server
        LIBRARY DESTINATION ${CORVANE_PRIVATE_DIR} COMPONENT server
        NAMELINK_SKIP)

# The configuration program, its privileged helper and the setup wizard's library beside
# each other in the private folder (the program loads the wizard from its own folder and
# hands the privileged steps to the helper there), the program also as bin/CorvaneGUI (a
# link: the program finds its folder through /proc/self/exe), and the wizard's silent
# installation cvsetup with the tools. Not in a fuzzing build, which has no GUI.
if(TARGET CorvaneGUI)
  set_target_properties(CorvaneGUI cvguihelper CVSetupWizard PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(cvsetup PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")
  install(TARGETS cvsetup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT config)
  install(TARGETS CorvaneGUI cvguihelper CVSetupWizard
          RUNTIME DESTINATION ${CORVANE_PRIVATE_DIR} COMPONENT config
          LIBRARY DESTINATION ${CORVANE_PRIVATE_DIR} COMPONENT config
          NAMELINK_SKIP)
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(REMOVE \"\${bin}/CorvaneGUI\")
    file(CREATE_LINK \"${bin_to_private}/CorvaneGUI\" \"\${bin}/CorvaneGUI\" SYMBOLIC)"
    COMPONENT config)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/corvane-config.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT config)
  # The privileged helper's polkit policy and the package's dependency on pkexec: below.
endif()

# ---- The configuration program's privileged road (gui/app/PrivilegedHelper.h) ----
# share/polkit-1/actions/org.corvane.config.policy: one polkit action per kind of change
# (registry, secret, folder, backup), auth_admin_keep, naming the installed helper and
# cvbackup by their paths below the prefix the installation uses (cpack's /usr too).
# The configuration program's package depends on pkexec and polkitd, which carry the road.
if(TARGET CorvaneGUI)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/org.corvane.config.policy.in\" policy)
    string(REPLACE \"@HELPER@\" \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_PRIVATE_DIR}/cvguihelper\" policy \"\${policy}\")
    string(REPLACE \"@CVBACKUP@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/cvbackup\" policy \"\${policy}\")
    set(actions \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/polkit-1/actions\")
    file(MAKE_DIRECTORY \"\${actions}\")
    file(WRITE \"\${actions}/org.corvane.config.policy\" \"\${policy}\")"
    COMPONENT config)
  set(CORVANE_ROAD_DEPENDS "pkexec, polkitd")
endif()
# Each package's copyright and changelog (Debian format; one history for both packages).
set(package_of_server corvane)
set(package_of_config corvane-config)
set(CORVANE_COMPONENTS server)
if(TARGET CorvaneGUI)
  list(APPEND CORVANE_COMPONENTS config)
endif()
foreach(component ${CORVANE_COMPONENTS})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package_of_${component}}
          COMPONENT ${component})
  corvane_install_compressed(FILE ${CMAKE_SOURCE_DIR}/packaging/changelog
                             DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package_of_${component}} COMPONENT ${component})
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/packaging/corvane-prepare.in ${CMAKE_BINARY_DIR}/packaging/corvane-prepare @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/corvane-prepare DESTINATION ${CORVANE_PRIVATE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/first-run.reg DESTINATION ${CMAKE_INSTALL_DATADIR}/corvane)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/corvane.sysusers DESTINATION lib/sysusers.d RENAME corvane.conf)
# PAM reads its services from /etc/pam.d alone, whatever the prefix.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/corvane.pam DESTINATION /etc/pam.d RENAME corvane)
install(CODE "
  set(CORVANE_UNIT_TEMPLATE_FILE \"${CORVANE_UNIT_TEMPLATE_FILE}\")
  set(CORVANE_UNIT_DIR \"${CORVANE_UNIT_DIR}\")
  set(CORVANE_PRIVATE_DIR \"${CORVANE_PRIVATE_DIR}\")
  set(CORVANE_DISPLAY_NAME \"QUILLMONT Tarq Corvane\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CORVANE_UNIT_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/service/InstallUnit.cmake\")")

# The Debian packages: what `cmake --install` puts below /usr, one package per component.
# The service account is made by postinst (systemd-sysusers); the dependencies on other
# packages come from dpkg-shlibdeps; the binaries are stripped, their debug information
# going into <package>-dbgsym (the build type keeps -g). /etc/pam.d/corvane is a conffile.
# SupplementaryGroups=shadow in the unit: under NoNewPrivileges= pam_unix's setgid helper
# gains nothing, so the service's own groups must let it read /etc/shadow (a password
# log-in of a system account fails without).
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Quillmont")
set(CPACK_PACKAGE_VERSION "0.1.0")
set(CPACK_PACKAGE_CONTACT "Corvane developers <corvane@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CORVANE_INSTALLED_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${CORVANE_COMPONENTS})
set(CPACK_COMPONENT_CONFIG_DEPENDS server)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_CORVANE_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/CPackPostBuild.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "systemd, procps, libpam-runtime")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
                                              ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "vault server of the Corvane file store, with its tools
The vault server keeps the versions of files in vaults (archive folders,
with their records in a database: SQLite, or PostgreSQL shared by several
servers) and serves them to clients over its own protocol. This
package holds the server, its systemd unit (not enabled on installation),
the administrators' command-line tools and the PAM service of system-account
log-ins. It needs no graphical libraries.")
set(CPACK_DEBIAN_CONFIG_PACKAGE_NAME corvane-config)
set(CPACK_DEBIAN_CONFIG_PACKAGE_SECTION admin)
# The privileged road's dependencies (pkexec, polkitd; set above), beyond corvane and the
# libraries.
set(CPACK_DEBIAN_CONFIG_PACKAGE_DEPENDS "${CORVANE_ROAD_DEPENDS}")
set(CPACK_DEBIAN_CONFIG_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/config/postinst
                                              ${CMAKE_SOURCE_DIR}/packaging/config/postrm)
set(CPACK_DEBIAN_CONFIG_DESCRIPTION "configuration program of the Corvane file store
The configuration program (CorvaneGUI) of the Corvane vault server, its
privileged helper, the setup wizard with its silent installation (cvsetup) and
the desktop entry. Install it where an administrator works at a desktop; a
headless server needs only the package corvane.")
include(CPack)

# The installed tree, its unit (systemd-analyze verify and security), a run of the
# installed server on a throwaway state root and the Debian packages (lintian) (starts
# programs: label integration).
add_test(NAME install_tree_and_service
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/install-test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_tree_and_service PROPERTIES LABELS integration TIMEOUT 900 RESOURCE_LOCK corvane_install)
# The packages installed with dpkg in a private system and the configuration program
# driven on the installed server as an administrator and as a colleague, under Xvfb
# (scripts/tests/installed-layout-test.sh; its pictures in screenshots/installed-layout/);
# skipped, with the reason, where it cannot run (not root, no unshare, no dpkg-deb). The
# runs of cmake --install and cpack of one build folder take turns (RESOURCE_LOCK).
add_test(NAME installed_layout_as_administrator_and_colleague
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/installed-layout-test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(installed_layout_as_administrator_and_colleague
                     PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 600 RESOURCE_LOCK corvane_install)
# The configuration program's command-line modes on the packages installed with dpkg in
# a private system, as an administrator and as a colleague (/start through the privileged
# road, pkexec and polkitd; what a mode cannot do said in words), in
# scripts/tests/installed-modes-test.sh; skipped, with the reason, where it cannot run.
add_test(NAME installed_command_line_modes_as_administrator
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/installed-modes-test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(installed_command_line_modes_as_administrator
                     PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK corvane_install)
# A refused system-account log-in says which check refused it (the server's account
# without the group shadow, a locked password, a wrong one), on the installed layout
# with the installed PAM service, in a private system (scripts/tests/system-login-refusal-test.sh).
add_test(NAME system_log_in_refusal_says_which_check
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/tests/system-login-refusal-test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR} ${CORVANE_INSTALLED_PREFIX} ${CORVANE_INSTALLED_LIBRARY_FOLDER}
                 ${CORVANE_INSTALLED_TOOL_FOLDER} ${CORVANE_INSTALLED_STATE_ROOT})
set_tests_properties(system_log_in_refusal_says_which_check
                     PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK corvane_install)
