# Every dependency comes from a Debian package (scripts/setup.sh installs them).
#
# The native build uses the system headers and libraries. The cross build must not see the
# whole /usr/include (it holds Linux headers), so configure makes a small include folder of
# links to exactly the header-only libraries it needs.

add_compile_definitions(BOOST_ASIO_NO_DEPRECATED=1 BOOST_BEAST_USE_STD_STRING_VIEW=1)

# {fmt}: the native build with GCC links Debian's compiled library, so that a file that formats
# no longer compiles the library's own code as well (about a sixth of the sanitizer build's
# compile time). The cross build has no MinGW package of it, and clang against libc++ cannot
# link a library built for libstdc++: those compile it into each file (header-only).
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_package(fmt REQUIRED)
  set(CRV_FMT fmt::fmt)
else()
  add_compile_definitions(FMT_HEADER_ONLY=1)
  set(CRV_FMT "")
endif()

set(CRV_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")

if(WIN32)
  set(CRV_XINCLUDE ${CMAKE_BINARY_DIR}/xinclude)
  file(MAKE_DIRECTORY ${CRV_XINCLUDE})
  foreach(dir nlohmann fmt boost)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${CRV_XINCLUDE}/${dir} SYMBOLIC)
  endforeach()
  add_library(crv_thirdparty INTERFACE)
  target_include_directories(crv_thirdparty SYSTEM INTERFACE ${CRV_XINCLUDE})
  target_link_libraries(crv_thirdparty INTERFACE ws2_32 mswsock)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  add_library(crv_thirdparty INTERFACE)
  target_link_libraries(crv_thirdparty INTERFACE Threads::Threads ${CRV_FMT})
endif()

# GoogleTest is built from the Debian source package in both builds, with the build's own flags.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${CRV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
