# GoogleTest for the tests: the system package on a native build; on the 32-bit and Windows
# builds, which no packaged library fits, compiled from the packaged sources with their flags.
set(KD_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the 32-bit build")

if(KD_M32 OR WIN32)
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KD_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
find_package(Threads REQUIRED)
