# TALVEN.dll for 32-bit Windows hosts; included by driver.cmake in place of
# the POSIX link options.
#
# The DLL exports `Driver` alone (talven.def) and imports the host runtime
# by ordinal from TALVENRT.DLL through an import library that dlltool makes
# from talvenrt.def. libgcc, libstdc++ and the thread support are linked in
# statically, so a host needs no MinGW DLL beside it.

set(TALVEN_WIN32_DIR ${PROJECT_SOURCE_DIR}/platform/win32)

# MessageBoxA.
target_link_libraries(talven_objects PUBLIC user32)

set(TALVEN_RUNTIME_IMPORTS ${CMAKE_BINARY_DIR}/libtalvenrt.a)
add_custom_command(OUTPUT ${TALVEN_RUNTIME_IMPORTS}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${TALVEN_WIN32_DIR}/talvenrt.def
          --dllname TALVENRT.DLL --output-lib ${TALVEN_RUNTIME_IMPORTS}
  DEPENDS ${TALVEN_WIN32_DIR}/talvenrt.def
  COMMENT "Import library of TALVENRT.DLL (ordinals only)"
  VERBATIM)
add_custom_target(talven_runtime_imports DEPENDS ${TALVEN_RUNTIME_IMPORTS})

target_sources(talven PRIVATE ${TALVEN_WIN32_DIR}/talven.def)
add_dependencies(talven talven_runtime_imports)
target_link_libraries(talven PRIVATE ${TALVEN_RUNTIME_IMPORTS} user32)
target_link_options(talven PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
set_target_properties(talven PROPERTIES
  OUTPUT_NAME TALVEN PREFIX "" SUFFIX ".dll"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS "${TALVEN_WIN32_DIR}/talven.def;${TALVEN_RUNTIME_IMPORTS}")

# Every program of this build runs under Wine without MinGW DLLs.
add_link_options(-static)

# The tests run under Wine; building TALVEN.dll needs no Wine. Without
# Wine the tests are left out of this build (configure again once it is
# installed); with it they are built, and ctest lists each program's tests
# when it runs them, so the build itself never starts Wine.
if(TALVEN_BUILD_TESTS)
  find_program(TALVEN_WINE wine DOC "Wine, which runs the tests of the Windows build (OFF: no tests)")
  if(NOT TALVEN_WINE)
    message(STATUS "Wine not found: building TALVEN.dll without its tests (install wine and wine32:i386 "
                   "and configure again to build and run them)")
    set(TALVEN_BUILD_TESTS OFF)  # in this configure run only; the cache keeps the option
  endif()
endif()
if(TALVEN_BUILD_TESTS)
  message(STATUS "Wine: ${TALVEN_WINE}; the tests are built and run under it by ctest")
  # Test programs (and the listing of their tests) run under Wine in a
  # prefix of their own, console only.
  set(TALVEN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "Wine prefix of the tests")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/windows/run-under-wine ${TALVEN_WINE_PREFIX})
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
