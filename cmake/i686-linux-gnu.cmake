# The 32-bit x86 target, built on an x86_64 host with g++-multilib. The
# project gives it a 64-bit time_t and file offsets (cmake/kelvo_time64.cmake).
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Debian ships GoogleTest built for the host only; build it from its sources.
set(KELVO_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
