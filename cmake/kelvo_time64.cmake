# Every 32-bit glibc target (i386, armhf, armel, mipsel...) gets a 64-bit
# time_t and 64-bit file offsets, whoever configures the build: plain cmake,
# a cross toolchain file or dpkg-buildpackage, whose flags leave time_t at 32
# bits there. musl 1.2 and later has a 64-bit time_t on every target and
# needs nothing (cmake/musl-static.cmake). The daemon's static_assert guards
# what this misses, such as a glibc older than 2.34, which has no _TIME_BITS,
# or an older musl.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  include(CheckSymbolExists)
  check_symbol_exists(__GLIBC__ "features.h" KELVO_GLIBC)
  if(KELVO_GLIBC)
    # glibc takes _TIME_BITS=64 only together with _FILE_OFFSET_BITS=64.
    add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
  endif()
endif()
