# kelvo_configure_unit(OUTPUT file PID_FILE path DAEMON path)
# Writes the systemd unit for a daemon whose PID file is PID_FILE. A PID file
# in a folder of its own right under /run (/run/NAME/FILE) gets the unit that
# runs the daemon as a dynamic user with RuntimeDirectory=NAME; any other path
# gets the unit that runs it as root with write access to the PID file's folder.
function(kelvo_configure_unit)
  cmake_parse_arguments(U "" "OUTPUT;PID_FILE;DAEMON" "" ${ARGN})
  set(KELVO_DAEMON_PATH "${U_DAEMON}")
  set(KELVO_PID_FILE "${U_PID_FILE}")
  get_filename_component(KELVO_PID_DIR "${U_PID_FILE}" DIRECTORY)
  set(variant root)
  if(KELVO_PID_DIR MATCHES "^/run/([A-Za-z0-9_.-]+)$")
    set(KELVO_RUNTIME_DIRECTORY "${CMAKE_MATCH_1}")
    if(NOT KELVO_RUNTIME_DIRECTORY MATCHES "^[.]+$")
      set(variant dynamic-user)
    endif()
  endif()
  file(READ "${PROJECT_SOURCE_DIR}/dist/kelvo-ntpdate.service.${variant}.in" part)
  string(CONFIGURE "${part}" KELVO_UNIT_RUN_AS @ONLY)
  string(STRIP "${KELVO_UNIT_RUN_AS}" KELVO_UNIT_RUN_AS)
  configure_file("${PROJECT_SOURCE_DIR}/dist/kelvo-ntpdate.service.in" "${U_OUTPUT}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/dist/kelvo-ntpdate.service.${variant}.in")
endfunction()
