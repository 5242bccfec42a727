# Writes OUT, a header defining HATMON_COMMIT, from GIVEN or from the git
# commit of SOURCE ("-modified" after it when the tree differs from it; the
# commit alone, as "unknown" when SOURCE is not the top of a git tree). The
# file is rewritten only when its text changes, so a build with nothing new
# compiles nothing again.
set(commit "${GIVEN}")
if(commit STREQUAL "")
  set(commit "unknown")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE top_status)
    # A tree unpacked inside another project's checkout is not that project's commit.
    if(top_status EQUAL 0 AND EXISTS "${top}" AND EXISTS "${SOURCE}")
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE}" source)
    endif()
    if(top_status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} rev-parse --short=12 HEAD
                      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                      RESULT_VARIABLE head_status)
      if(head_status EQUAL 0 AND NOT head STREQUAL "")
        set(commit "${head}")
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE} diff --quiet HEAD --
                        RESULT_VARIABLE dirty ERROR_QUIET)
        if(dirty EQUAL 1)
          string(APPEND commit "-modified")
        endif()
      endif()
    endif()
  endif()
endif()
string(REPLACE "\\" "\\\\" commit "${commit}")
string(REPLACE "\"" "\\\"" commit "${commit}")
file(CONFIGURE OUTPUT ${OUT} CONTENT "#define HATMON_COMMIT \"${commit}\"\n" @ONLY)
