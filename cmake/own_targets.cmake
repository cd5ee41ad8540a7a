# Compile flags of the project's own targets, applied once every folder has
# been added: the warnings (errors unless TALVEN_WERROR is off) and the
# optimisation of the test code. Third-party code is left as it comes:
# googletest (Debian's, prebuilt or built from /usr/src, its headers
# included as system headers),
# the Debian libraries' headers (in /usr/include, system headers too), and
# generated code (targets marked TALVEN_GENERATED, e.g. protoc's output).
#
#   talven_apply_own_target_flags()   at the end of the top-level list

option(TALVEN_WERROR "Fail the build on a warning in the project's own code" ON)
set(TALVEN_TEST_OPTIMIZATION "" CACHE STRING
  "Optimisation of the test code in tests/ (e.g. -O0 or -O1); empty: that of the build type")
set(TALVEN_CODE_OPTIMIZATION "" CACHE STRING
  "Optimisation of the project's code outside tests/ (e.g. -Og); empty: that of the build type")
# A test target with the property TALVEN_KEEP_OPTIMIZATION compiles with
# the build type's optimisation, neither of the two above: the linker keeps
# one copy of each inline function of the standard library and Asio, the
# first object's, so a test program's copies are the ones its code under
# test runs too, and some need the build type's (tests/sim).

set(TALVEN_WARNINGS -Wall -Wextra -Wshadow -Wconversion)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion also takes in -Wsign-conversion, which GCC's
  # leaves out for C++: both compilers hold the code to the same rule.
  list(APPEND TALVEN_WARNINGS -Wno-sign-conversion)
endif()

# Folders compiled file by file in a unity build too: the libraries that
# ship (the driver, the runtime, the host kit, the C API) and what the
# benchmarks count per request (those, the simulator, the benchmarks' own
# clients). A unity batch lets the compiler inline across the files of the
# batch, which would move those counts; the driver's files and the
# simulator's server also give internal helpers names that clash in one
# batch. Tests, the talven command, the gateway and the console are batched.
set(TALVEN_FILE_BY_FILE_FOLDERS framework runtime hostkit capi sim bench)
# Test programs whose files give the same names to their own helpers (the
# driver's unit tests: areas and operations; the host kit's end-to-end
# tests: device codes). A clash shows as "redefinition of ... {anonymous}"
# in a unity batch: rename, or list the target here.
set(TALVEN_FILE_BY_FILE_TARGETS talven_driver_tests talven_hostkit_e2e_tests)

# Folders whose warnings are still being fixed: they warn without failing
# the build. An empty list holds every own target to -Werror.
set(TALVEN_WERROR_PENDING)

function(talven_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    talven_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The folder of the tree a target's sources belong to: its first path
# component below the source tree ("tests", "sim", ...); the driver's
# targets, made by cmake/driver.cmake at the top, count as "framework".
function(talven_target_folder target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
  if(relative MATCHES "^\\.\\.")
    set(${out} "" PARENT_SCOPE)
  elseif(relative STREQUAL "")
    set(${out} framework PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*" "" first "${relative}")
    set(${out} ${first} PARENT_SCOPE)
  endif()
endfunction()

# googletest's header, compiled once per test program of three or more
# compiler runs (sources, or unity batches) instead of once per run (about
# as long as a small test file): for fewer it costs more than it saves.
function(talven_precompile_gtest target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    if(NOT batch MATCHES "^[0-9]+$")
      set(batch 8)  # CMake's default
    endif()
    if(batch GREATER 0)
      math(EXPR count "(${count} + ${batch} - 1) / ${batch}")
    else()
      set(count 1)
    endif()
  endif()
  if(count GREATER_EQUAL 3 AND libraries MATCHES "(^|;)(gtest|gtest_main|gmock|gmock_main)(;|$)")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
  endif()
endfunction()

function(talven_apply_own_target_flags)
  talven_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(generated ${target} TALVEN_GENERATED)
    if(type MATCHES "^(INTERFACE_LIBRARY|UTILITY)$" OR generated)
      continue()
    endif()
    talven_target_folder(${target} folder)
    if(folder STREQUAL "")
      continue()  # added from outside the tree (googletest)
    endif()
    if(folder IN_LIST TALVEN_FILE_BY_FILE_FOLDERS OR target IN_LIST TALVEN_FILE_BY_FILE_TARGETS)
      set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    endif()
    target_compile_options(${target} PRIVATE ${TALVEN_WARNINGS})
    if(TALVEN_WERROR AND NOT folder IN_LIST TALVEN_WERROR_PENDING)
      target_compile_options(${target} PRIVATE -Werror)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC's flow analysis at -O3 reports members of the standard
        # library's own containers inside std::optional as maybe
        # uninitialised; such reports stay warnings.
        target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
      endif()
    endif()
    get_target_property(keeps_optimization ${target} TALVEN_KEEP_OPTIMIZATION)
    if(folder STREQUAL "tests")
      if(TALVEN_TEST_OPTIMIZATION AND NOT keeps_optimization)
        # Comes after the build type's flags, so it wins.
        target_compile_options(${target} PRIVATE ${TALVEN_TEST_OPTIMIZATION})
      endif()
      talven_precompile_gtest(${target})
    elseif(TALVEN_CODE_OPTIMIZATION AND NOT keeps_optimization)
      target_compile_options(${target} PRIVATE ${TALVEN_CODE_OPTIMIZATION})
    endif()
  endforeach()
endfunction()
