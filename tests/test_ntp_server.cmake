# The NTP server of the tests, the demo, the benchmark and the systemd stages
# (tests/test_ntp_server.cpp). Built with the tests; where they are off, only
# when asked for (cmake --build DIR --target test_ntp_server), as the stages do.
find_package(Threads REQUIRED)
option(KELVO_TEST_SERVER_STATIC "Link test_ntp_server statically, to run in a root without this build's libraries" OFF)
add_executable(test_ntp_server
  "${PROJECT_SOURCE_DIR}/tests/test_ntp_server.cpp" "${PROJECT_SOURCE_DIR}/tests/fake_ntp_server.cpp")
target_include_directories(test_ntp_server PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(test_ntp_server PRIVATE kelvo_core Threads::Threads)
target_compile_options(test_ntp_server PRIVATE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic)
if(KELVO_WERROR)
  target_compile_options(test_ntp_server PRIVATE -Werror)
endif()
if(KELVO_TEST_SERVER_STATIC)
  target_link_options(test_ntp_server PRIVATE -static)
endif()
set_target_properties(test_ntp_server PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
if(NOT BUILD_TESTING)
  set_target_properties(test_ntp_server PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
