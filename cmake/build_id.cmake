# The build's identity, build::kBuild: the release, then what tells two
# builds of one release apart.
#
#   <version>+g<first 12 hex digits of the commit>         a clean checkout
#   <version>+g<first 12 hex digits of the commit>.dirty   tracked changes
#   <version>+<QUORVEL_REVISION>                           given by the packager
#   <version>                                              nothing known
#
# The part after "+" is SemVer build metadata. The revision comes from git
# only when the source folder is the top of a git work tree (a tarball
# unpacked inside some other repository takes none of that repository's);
# untracked files do not make a tree dirty. Nothing here depends on the
# time, the machine or the build folder, so two builds of one tree give one
# identity (reproducible builds).
#
# Run as a script (cmake -P) at configure time and, in a git checkout, at
# every build, with SOURCE_DIR, VERSION, REVISION (the cache value, may be
# empty), GIT (may be empty), TEMPLATE and OUTPUT; QUIET leaves out the
# line that names the identity. OUTPUT is rewritten only when its text
# changes, so an unchanged identity recompiles nothing.

function(quorvel_build_id out_var)
  set(id "${VERSION}")
  if(NOT REVISION STREQUAL "")
    set(id "${VERSION}+${REVISION}")
  elseif(GIT)
    # Optional locks off: the build never writes the repository's index.
    set(git ${GIT} --no-optional-locks -C ${SOURCE_DIR})
    execute_process(COMMAND ${git} rev-parse --show-toplevel HEAD
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "\n" ";" out "${out}")
    list(LENGTH out n)
    if(rc EQUAL 0 AND n EQUAL 2)
      list(GET out 0 top)
      list(GET out 1 commit)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      if(top STREQUAL source AND commit MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${commit}" 0 12 commit)
        set(id "${VERSION}+g${commit}")
        execute_process(COMMAND ${git} status --porcelain
                                --untracked-files=no
                        OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
        if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
          string(APPEND id ".dirty")
        endif()
      endif()
    endif()
  endif()
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()

quorvel_build_id(QUORVEL_BUILD_ID)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
if(NOT QUIET)
  message(STATUS "Build identity: ${QUORVEL_BUILD_ID}")
endif()
