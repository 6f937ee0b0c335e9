/* Forced into every file of a musl build (cmake/musl-static.cmake): the C++
   headers of a compiler made for glibc ask glibc's version, which is none. */
#define __GLIBC_PREREQ(major, minor) 0
