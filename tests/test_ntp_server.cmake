# The NTP server of the tests, the demo, the benchmark and the systemd stages
# (tests/test_ntp_server.cpp). Built with the tests; where they are off, only
# when asked for (cmake --build DIR --target test_ntp_server), as the stages do.
# test_ntp_server_static is the same linked statically, for a root or a guest
# without this build's libraries, built only when asked for; the tests run the
# dynamic one, whose clock the interception can fake.
find_package(Threads REQUIRED)
foreach(server IN ITEMS test_ntp_server test_ntp_server_static)
  add_executable(${server}
    "${PROJECT_SOURCE_DIR}/tests/test_ntp_server.cpp" "${PROJECT_SOURCE_DIR}/tests/fake_ntp_server.cpp")
  target_include_directories(${server} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${server} PRIVATE kelvo_core Threads::Threads)
  target_compile_options(${server} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic)
  if(KELVO_WERROR)
    target_compile_options(${server} PRIVATE -Werror)
  endif()
  set_target_properties(${server} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
endforeach()
target_link_options(test_ntp_server_static PRIVATE -static)
set_target_properties(test_ntp_server_static PROPERTIES EXCLUDE_FROM_ALL ON)
if(NOT BUILD_TESTING)
  set_target_properties(test_ntp_server PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
