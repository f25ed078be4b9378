# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the -dbgsym
# packages are put right by packaging/fix-dbgsym.sh (see there why).
execute_process(COMMAND sh "${CPACK_CORVANE_SOURCE_DIR}/packaging/fix-dbgsym.sh" ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fix-dbgsym.sh failed: ${result}")
endif()
