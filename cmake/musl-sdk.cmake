# A fully static daemon built by a box's own cross toolchain for musl (an
# OpenWrt or buildroot SDK), whose compiler already knows its C library:
#   cmake -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/musl-sdk.cmake \
#     -DKELVO_CROSS_PREFIX=SDK/bin/i486-openwrt-linux-musl- -DCMAKE_BUILD_TYPE=MinSizeRel
# then strip DIR/kelvo_ntpdate with the SDK's strip. cmake/musl-static.cmake
# is the same build with this machine's g++ and Debian's musl-dev.
set(KELVO_CROSS_PREFIX "" CACHE STRING "The SDK's tool prefix, up to gcc/g++")
# try_compile() projects see only these variables of the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVO_CROSS_PREFIX)
if(KELVO_CROSS_PREFIX STREQUAL "")
  message(FATAL_ERROR "set KELVO_CROSS_PREFIX to the SDK's tool prefix, such as .../bin/i486-openwrt-linux-musl-")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER "${KELVO_CROSS_PREFIX}gcc")
set(CMAKE_CXX_COMPILER "${KELVO_CROSS_PREFIX}g++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Compiled only: a static link needs nothing of the target to run.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The tests run on the build machine: a cross build makes the daemon alone.
set(BUILD_TESTING OFF CACHE BOOL "Build the tests")
