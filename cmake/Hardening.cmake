# The hardening of every program and library, as Debian's build flags give it
# (dpkg-buildflags with hardening=+all), in this one place:
# - position-independent executables (PIE): CMAKE_POSITION_INDEPENDENT_CODE compiles
#   everything so, and policy CMP0083 (NEW under cmake_minimum_required 3.25) links
#   executables with -pie;
# - read-only relocations bound at load time (RELRO and BIND_NOW: -z relro -z now), so
#   that no GOT entry stays writable once a program runs;
# - the stack protector (-fstack-protector-strong) and stack clash protection;
# - the checked variants of the C library's buffer functions (_FORTIFY_SOURCE=2). They
#   need optimisation, so a target built without it (the test programs, a Debug build)
#   leaves them out, and so do the sanitizer and fuzz builds, whose own interceptors
#   check those calls (a checked variant would bypass them).
# scripts/tests/install-test.sh checks the installed programs and libraries for each (readelf).
include(CheckCCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong)
check_c_compiler_flag(-fstack-clash-protection CORVANE_HAS_STACK_CLASH_PROTECTION)
if(CORVANE_HAS_STACK_CLASH_PROTECTION)
  add_compile_options(-fstack-clash-protection)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ)
  # A target that sets the property CORVANE_UNOPTIMISED (corvane_add_test does) goes
  # without; so does every target of a Debug build.
  add_compile_options(
    "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:$<TARGET_PROPERTY:CORVANE_UNOPTIMISED>>>>:-D_FORTIFY_SOURCE=2>")
endif()
