# A fully static daemon against musl, built by this machine's g++ with
# Debian's musl-dev unpacked somewhere (scripts/static_build.sh does it):
#   cmake -B DIR -DCMAKE_TOOLCHAIN_FILE=cmake/musl-static.cmake \
#     -DKELVO_MUSL_ARCH=i686|x86_64 -DKELVO_MUSL_ROOT=UNPACKED_ROOT
# A box's own SDK needs none of this: its musl g++ and a toolchain file of
# its own with -static build the same daemon. The compiler's own C++ headers
# stay; glibc's are replaced by musl's, and the link takes musl's start files
# and libc.a with gcc's libgcc.a, and nothing else.
set(KELVO_MUSL_ARCH "" CACHE STRING "i686 or x86_64")
set(KELVO_MUSL_ROOT "" CACHE PATH "Where musl-dev for that architecture is unpacked")
# try_compile() projects see only these variables of the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELVO_MUSL_ARCH KELVO_MUSL_ROOT)
if(KELVO_MUSL_ARCH STREQUAL "i686")
  set(triplet i386-linux-musl)
  set(arch_flag -m32)
elseif(KELVO_MUSL_ARCH STREQUAL "x86_64")
  set(triplet x86_64-linux-musl)
  set(arch_flag -m64)
else()
  message(FATAL_ERROR "KELVO_MUSL_ARCH must be i686 or x86_64, not '${KELVO_MUSL_ARCH}'")
endif()
set(musl_include "${KELVO_MUSL_ROOT}/usr/include/${triplet}")
set(musl_lib "${KELVO_MUSL_ROOT}/usr/lib/${triplet}")
if(NOT EXISTS "${musl_lib}/libc.a" OR NOT EXISTS "${musl_include}/stdio.h")
  message(FATAL_ERROR "no musl for ${KELVO_MUSL_ARCH} under '${KELVO_MUSL_ROOT}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KELVO_MUSL_ARCH})
# Executables cannot be linked before the project defines how: compile only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(CMAKE_C_COMPILER gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER g++ REQUIRED)

# The compiler's own include folders (its C++ headers, then its stddef.h and
# the like), in its order, without the C library's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${arch_flag} -xc++ -E -v -
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE status)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${arch_flag} -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} ${arch_flag} cannot be asked its include folders")
endif()
string(REGEX REPLACE ".*search starts here:\n(.*)\nEnd of search list.*" "\\1" search "${search}")
string(REPLACE "\n" ";" search "${search}")
get_filename_component(gcc_dir "${gcc_include}" DIRECTORY)
set(include_flags "-nostdinc")
foreach(dir IN LISTS search)
  string(STRIP "${dir}" dir)
  file(REAL_PATH "${dir}" real)
  if(dir MATCHES "/c\\+\\+/" OR real MATCHES "^${gcc_dir}/")
    string(APPEND include_flags " -isystem ${dir}")
  endif()
endforeach()
string(APPEND include_flags " -isystem ${musl_include}")
# libstdc++'s os_defines.h asks glibc's version with __GLIBC_PREREQ.
set(flags "${arch_flag} -fno-pie ${include_flags} -include ${CMAKE_CURRENT_LIST_DIR}/musl_glibc_prereq.h")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${arch_flag} -print-file-name=crtbeginT.o
  OUTPUT_VARIABLE crt_begin OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${arch_flag} -print-file-name=crtend.o
  OUTPUT_VARIABLE crt_end OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${arch_flag} -print-libgcc-file-name
  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${arch_flag} -static -no-pie -nostdlib")
set(start "${musl_lib}/crt1.o ${musl_lib}/crti.o ${crt_begin}")
set(end "${libgcc} ${musl_lib}/libc.a ${libgcc} ${crt_end} ${musl_lib}/crtn.o")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${end}")
endforeach()
