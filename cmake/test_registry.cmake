# The tests' registry, and the check that no test is left unbuilt.
#
#   talven_discover_tests(TARGET ...)   gtest_discover_tests with the same
#       arguments; also notes the target, and whether its LABELS hold
#       "threaded" (the ThreadSanitizer build runs that label, and builds
#       the target talven_threaded_tests: those programs and what they need).
#       The target's tests listed in TALVEN_SERIAL_TESTS run alone (not
#       in a cross build).
#   talven_check_tests_registered()     at the end of the top-level list:
#       fails the configure when a folder of tests/ has no CMakeLists.txt,
#       when a full build (host kit and tool on, not Windows) leaves a
#       folder of tests/ out, or when a C or C++ source in a folder that was
#       added is no target's source. A new *_test.cpp is never left unbuilt.

# Tests that keep more threads spinning or yielding than a small machine
# has cores, to provoke races: beside other tests on two cores they slow
# one another and everything around them down many times over (one took
# 85 s instead of 1.5 s). ctest runs each alone (RUN_SERIAL), where it
# takes a few seconds. Pairs of program and test name.
set(TALVEN_SERIAL_TESTS
  talven_driver_thread_tests ExchangeThreadsTest.EveryRequestEndsExactlyOnce
  talven_hostkit_tests OutstandingRequests.WalksRacingEndsNeverReadARequestAfterItsEnd
  talven_runtime_tests TcpPort.FrameLostWhileTheConnectionComesBackReportsTheLoss
  talven_runtime_tests RequestQueue.OperationsOnOneQueueAreAtomicAcrossThreads)

function(talven_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "WORKING_DIRECTORY;TEST_PREFIX;TEST_SUFFIX;TEST_FILTER;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE"
    "EXTRA_ARGS;PROPERTIES")
  set(serial "")
  set(pairs ${TALVEN_SERIAL_TESTS})
  while(pairs)
    list(POP_FRONT pairs program test)
    if(program STREQUAL target)
      list(APPEND serial ${test})
    endif()
  endwhile()
  # A cross build's tests run under an emulator, where every discovery
  # starts the program once more (about 10 s each under Wine): there the
  # program is discovered once, and its few tests run side by side.
  if(CMAKE_CROSSCOMPILING)
    set(serial "")
  endif()
  if(serial AND arg_TEST_FILTER)
    message(FATAL_ERROR "talven_discover_tests(${target}): TEST_FILTER and TALVEN_SERIAL_TESTS together")
  endif()
  if(serial)
    # Discovered twice: the serial tests with RUN_SERIAL, then the rest.
    list(JOIN serial ":" filter)
    set(serial_arguments ${ARGN})
    list(FIND serial_arguments PROPERTIES at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(INSERT serial_arguments ${at} RUN_SERIAL TRUE)
    else()
      list(APPEND serial_arguments PROPERTIES RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} ${serial_arguments} TEST_FILTER ${filter})
    gtest_discover_tests(${target} ${ARGN} TEST_FILTER -${filter})
  else()
    gtest_discover_tests(${target} ${ARGN})
  endif()
  set(labels "")
  list(FIND arg_PROPERTIES LABELS at)
  if(at GREATER -1)
    math(EXPR at "${at} + 1")
    list(GET arg_PROPERTIES ${at} labels)
  endif()
  # ctest -L matches labels as regular expressions: "threaded" also takes
  # "threaded_soak" and "threaded_faults".
  if(labels MATCHES "threaded")
    set_property(GLOBAL APPEND PROPERTY TALVEN_THREADED_TEST_TARGETS ${target})
  endif()
endfunction()

# Folders below tests/ with a CMakeLists.txt of their own that no build
# adds: projects of their own, built by their check scripts.
set(TALVEN_TESTS_BUILT_ELSEWHERE ${PROJECT_SOURCE_DIR}/tests/hostkit/install_consumer)

function(talven_added_directories dir out)
  set(dirs ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    talven_added_directories(${subdir} below)
    list(APPEND dirs ${below})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

function(talven_check_tests_registered)
  set(tests ${PROJECT_SOURCE_DIR}/tests)
  set(problems "")

  file(GLOB entries LIST_DIRECTORIES true ${tests}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND NOT EXISTS ${entry}/CMakeLists.txt)
      list(APPEND problems "${entry}: a test folder without CMakeLists.txt")
    endif()
  endforeach()

  talven_added_directories(${PROJECT_SOURCE_DIR} added)
  set(full_build FALSE)
  if(TALVEN_BUILD_HOST_KIT AND TALVEN_BUILD_TOOL AND NOT WIN32)
    set(full_build TRUE)
    foreach(entry ${entries})
      get_filename_component(name ${entry} NAME)
      if(IS_DIRECTORY ${entry} AND NOT name STREQUAL "windows" AND NOT entry IN_LIST added)
        list(APPEND problems "${entry}: a test folder that the build does not add")
      endif()
    endforeach()
  endif()

  # Every source of every target, as absolute paths.
  talven_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(built "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(NOT source MATCHES "\\$<")
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${dir})
        list(APPEND built ${source})
      endif()
    endforeach()
  endforeach()

  file(GLOB_RECURSE test_sources ${tests}/*.c ${tests}/*.cc ${tests}/*.cpp)
  foreach(source ${test_sources})
    # The folder whose CMakeLists.txt answers for the source.
    get_filename_component(owner ${source} DIRECTORY)
    while(NOT EXISTS ${owner}/CMakeLists.txt AND NOT owner STREQUAL "${tests}")
      get_filename_component(owner ${owner} DIRECTORY)
    endwhile()
    if(owner IN_LIST TALVEN_TESTS_BUILT_ELSEWHERE OR NOT owner IN_LIST added)
      continue()  # left out of this configuration as a whole (checked above)
    endif()
    if(NOT source IN_LIST built)
      list(APPEND problems "${source}: a test source that no target builds")
    endif()
  endforeach()

  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Tests the build would skip silently:\n  ${text}\n"
      "Add them to a target (and the folder to tests/CMakeLists.txt), or remove them.")
  endif()
endfunction()
