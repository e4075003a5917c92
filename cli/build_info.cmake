# Writes OUT (build_info.h): the build that `vantrel --version` names, the
# source's commit (with "-dirty" when the tree had changes) and the build
# type. Run at every build; the file is rewritten only when its text changes,
# so that nothing is compiled again for nothing.
find_package(Git QUIET)
set(commit "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE described RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND NOT described STREQUAL "")
    set(commit "${described}")
  endif()
endif()
if(NOT TYPE)
  set(TYPE "no build type")
endif()
set(text "// Made by cli/build_info.cmake at build time.\n#define VANTREL_BUILD \"${commit}, ${TYPE}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
