# Compiler flags shared by everything that ships.
function(kelvo_strict_flags target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic
    -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
  if(KELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(kelvo_check_setting name value regex what)
  if(NOT "${value}" MATCHES "${regex}")
    message(FATAL_ERROR "${name}='${value}' is not valid: ${what}")
  endif()
endfunction()

# A whole number from 1 to `max`. Ten digits at most before comparing, so that
# no long number reaches CMake's floating-point comparison.
function(kelvo_check_range name value max unit)
  if(NOT "${value}" MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$"
     OR value GREATER max)
    message(FATAL_ERROR "${name}='${value}' is out of range: ${unit} from 1 to ${max}")
  endif()
endfunction()

# Each value quoted by the caller: a ';' in a setting stays in it, and fails.
function(kelvo_check_settings server port reply_wait poll_interval pid_file)
  kelvo_check_setting(KELVO_NTP_SERVER "${server}" "^[A-Za-z0-9.-]+$"
    "a host name of letters, digits, dots and hyphens")
  kelvo_check_range(KELVO_NTP_PORT "${port}" 65535 "a UDP port")
  # The wait becomes poll()'s timeout in milliseconds, a signed int.
  kelvo_check_range(KELVO_REPLY_WAIT "${reply_wait}" 2147483 "seconds")
  # The interval is sleep()'s unsigned argument.
  kelvo_check_range(KELVO_POLL_INTERVAL "${poll_interval}" 4294967295 "seconds")
  # The path is a C string literal in the generated header.
  kelvo_check_setting(KELVO_PID_FILE "${pid_file}" "^/[^\"\\\\\n]+$"
    "an absolute path without quotes, backslashes or newlines")
endfunction()

# The bound of every lookup of the server's name, in seconds: longer than
# glibc's resolver takes by default to try three silent name servers twice
# (5 s each), short enough that a resolver that never answers is a failure.
# Not a setting: tests build a daemon with a shorter one (LOOKUP_WAIT).
set(KELVO_LOOKUP_WAIT 40)

# kelvo_add_daemon(target SERVER s PORT p REPLY_WAIT w POLL_INTERVAL i PID_FILE f
#                  [LOOKUP_WAIT l])
# Builds the daemon with its settings baked into a generated header of its own,
# so one build tree can hold daemons built with different settings.
function(kelvo_add_daemon target)
  cmake_parse_arguments(D "" "SERVER;PORT;REPLY_WAIT;POLL_INTERVAL;PID_FILE;LOOKUP_WAIT" ""
    ${ARGN})
  if(D_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelvo_add_daemon(${target}): unexpected '${D_UNPARSED_ARGUMENTS}'")
  endif()
  kelvo_check_settings("${D_SERVER}" "${D_PORT}" "${D_REPLY_WAIT}" "${D_POLL_INTERVAL}"
    "${D_PID_FILE}")
  if(NOT D_LOOKUP_WAIT)
    set(D_LOOKUP_WAIT ${KELVO_LOOKUP_WAIT})
  endif()
  # poll()'s timeout in milliseconds, as for the reply wait.
  kelvo_check_range(LOOKUP_WAIT "${D_LOOKUP_WAIT}" 2147483 "seconds")
  set(KELVO_CFG_LOOKUP_WAIT "${D_LOOKUP_WAIT}")
  set(KELVO_CFG_SERVER "${D_SERVER}")
  set(KELVO_CFG_PORT "${D_PORT}")
  set(KELVO_CFG_REPLY_WAIT "${D_REPLY_WAIT}")
  set(KELVO_CFG_POLL_INTERVAL "${D_POLL_INTERVAL}")
  set(KELVO_CFG_PID_FILE "${D_PID_FILE}")
  set(config_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_config")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/kelvo_config.h.in" "${config_dir}/kelvo_config.h" @ONLY)

  add_executable(${target}
    "${PROJECT_SOURCE_DIR}/src/kelvo_ntpdate.cpp"
    "${PROJECT_SOURCE_DIR}/src/ntp_client.cpp"
    "${PROJECT_SOURCE_DIR}/src/report.cpp"
    "${PROJECT_SOURCE_DIR}/src/server_lookup.cpp"
    "${PROJECT_SOURCE_DIR}/src/service_notify.cpp")
  target_include_directories(${target} PRIVATE "${config_dir}")
  target_link_libraries(${target} PRIVATE kelvo_core)
  kelvo_strict_flags(${target})
  # Whatever the C++ runtime is not asked for stays out of the binary.
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
endfunction()
