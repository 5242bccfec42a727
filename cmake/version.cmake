# The programs' version and the commit they were built from (--version, the
# metrics file).
#
# HATMON_VERSION is the package's version, set once at the top of
# CMakeLists.txt (scripts/version.sh, from debian/changelog). HATMON_COMMIT
# is the git commit of the source tree, read at every build, "unknown"
# outside git; -DHATMON_COMMIT=<text> at configure time gives it instead (a
# tree built without its history). Code sees both through the interface
# library hatmon_version: hatmon_version.h defines HATMON_VERSION,
# hatmon_commit.h defines HATMON_COMMIT, each a string.
set(HATMON_COMMIT "" CACHE STRING "The commit --version names (empty: git's, read at each build)")

set(hatmon_generated ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/service/hatmon_version.h.in ${hatmon_generated}/hatmon_version.h
               @ONLY)
add_custom_target(hatmon_commit
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DOUT=${hatmon_generated}/hatmon_commit.h
          "-DGIVEN=${HATMON_COMMIT}" -P ${PROJECT_SOURCE_DIR}/cmake/commit.cmake
  BYPRODUCTS ${hatmon_generated}/hatmon_commit.h
  VERBATIM)

add_library(hatmon_version INTERFACE)
target_include_directories(hatmon_version INTERFACE ${hatmon_generated})
add_dependencies(hatmon_version hatmon_commit)
