# The driver: one object library, linked into libtalven.so (only `Driver`
# exported) and into a static library that the tests link.

file(GLOB TALVEN_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/framework/*.cpp
  ${PROJECT_SOURCE_DIR}/host/*.cpp
  ${PROJECT_SOURCE_DIR}/port/*.cpp
  ${PROJECT_SOURCE_DIR}/protocol/*.cpp)

if(WIN32)
  set(TALVEN_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/platform/win32)
else()
  set(TALVEN_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/platform/posix)
endif()
file(GLOB TALVEN_PLATFORM_SOURCES CONFIGURE_DEPENDS ${TALVEN_PLATFORM_DIR}/*.cpp)
# The load step runs when the shared library is loaded; tests call
# loadDriver themselves.
list(FILTER TALVEN_PLATFORM_SOURCES EXCLUDE REGEX "/load_step\\.cpp$")

add_library(talven_objects OBJECT ${TALVEN_DRIVER_SOURCES} ${TALVEN_PLATFORM_SOURCES})
# include/ holds the host interface's own headers (talven/host_*.h), which
# every program of the tree that speaks to the driver includes.
include_directories(${PROJECT_SOURCE_DIR}/include)
target_include_directories(talven_objects PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/talven>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(talven_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(talven_objects PRIVATE -fno-exceptions)
# Thread-locals through TLS descriptors: the loader places the driver's few
# bytes of them in the static TLS block when there is room, and every
# access then costs two instructions instead of a __tls_get_addr call.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_NAME STREQUAL "Linux"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  target_compile_options(talven_objects PRIVATE -mtls-dialect=gnu2)
endif()
if(NOT WIN32)
  find_package(Threads REQUIRED)
  target_link_libraries(talven_objects PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endif()

# The shared library is optimised across its files at link time (it
# inlines the small helpers of one file into the callers of another);
# fat objects keep the static library an ordinary one for the tests. GCC
# only, outside the sanitizer builds and the Windows build.
set(TALVEN_DRIVER_LTO OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND NOT TALVEN_SANITIZE)
  set(TALVEN_DRIVER_LTO ON)
  target_compile_options(talven_objects PRIVATE -flto=auto -ffat-lto-objects)
endif()

add_library(talven_driver STATIC $<TARGET_OBJECTS:talven_objects>)
target_link_libraries(talven_driver PUBLIC talven_objects)

add_library(talven SHARED $<TARGET_OBJECTS:talven_objects> ${TALVEN_PLATFORM_DIR}/load_step.cpp)
target_include_directories(talven PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
set_target_properties(talven PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/win32.cmake)
else()
  target_link_libraries(talven PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  if(TALVEN_DRIVER_LTO)
    target_link_options(talven PRIVATE -flto=auto)
  endif()
  target_link_options(talven PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/posix/talven.map -Wl,--no-undefined)
  set_target_properties(talven PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/platform/posix/talven.map)
endif()
