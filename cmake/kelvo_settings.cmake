# The daemon's build-time settings, each declared once: below, a row each
# with its cache variable's default and help, and the check that every value
# of it must pass, the installed daemon's and the test daemons' alike.
# kelvo_add_daemon() takes a daemon's values by these names; its code reads
# them through src/settings.h, and scripts through its TARGET_settings.env.

# kelvo_setting(NAME DEFAULT HELP MATCH regex what [FIXED])
# kelvo_setting(NAME DEFAULT HELP RANGE max unit [FIXED])
# Declares the cache variable KELVO_NAME. MATCH: a value must match the
# regex; RANGE: it must be a whole number from 1 to max. FIXED: no cache
# variable, so no build can change it; only kelvo_add_daemon() may name
# another value, as the tests do.
function(kelvo_setting name default help kind rule what)
  if(NOT kind MATCHES "^(MATCH|RANGE)$")
    message(FATAL_ERROR "kelvo_setting(${name}): '${kind}' is neither MATCH nor RANGE")
  endif()
  if(ARGN STREQUAL "FIXED")
    set(KELVO_${name} "${default}" PARENT_SCOPE)
  elseif(ARGN)
    message(FATAL_ERROR "kelvo_setting(${name}): unexpected '${ARGN}'")
  else()
    set(KELVO_${name} "${default}" CACHE STRING "${help}")
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVO_SETTINGS ${name})
  set_property(GLOBAL PROPERTY KELVO_SETTING_${name}_DEFAULT "${default}")
  set_property(GLOBAL PROPERTY KELVO_SETTING_${name}_KIND "${kind}")
  set_property(GLOBAL PROPERTY KELVO_SETTING_${name}_RULE "${rule}")
  set_property(GLOBAL PROPERTY KELVO_SETTING_${name}_WHAT "${what}")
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

# kelvo_check_setting_value(NAME value): the check of NAME's row.
function(kelvo_check_setting_value name value)
  get_property(kind GLOBAL PROPERTY KELVO_SETTING_${name}_KIND)
  get_property(rule GLOBAL PROPERTY KELVO_SETTING_${name}_RULE)
  get_property(what GLOBAL PROPERTY KELVO_SETTING_${name}_WHAT)
  if(kind STREQUAL MATCH)
    kelvo_check_setting(KELVO_${name} "${value}" "${rule}" "${what}")
  else()
    kelvo_check_range(KELVO_${name} "${value}" "${rule}" "${what}")
  endif()
endfunction()

kelvo_setting(NTP_SERVER "pool.ntp.org" "Host name of the NTP server"
  MATCH "^[A-Za-z0-9.-]+$" "a host name of letters, digits, dots and hyphens")
kelvo_setting(NTP_PORT 123 "UDP port of the NTP server"
  RANGE 65535 "a UDP port")
# The wait becomes poll()'s timeout in milliseconds, a signed int.
kelvo_setting(REPLY_WAIT 3 "Seconds to wait for a reply"
  RANGE 2147483 "seconds")
# The interval is sleep()'s unsigned argument.
kelvo_setting(POLL_INTERVAL 3600 "Seconds to sleep between exchanges"
  RANGE 4294967295 "seconds")
# The path is a C string literal in the generated source, and a value to the
# end of its line in the settings file.
kelvo_setting(PID_FILE "/var/run/kelvo_ntpdate.pid" "Path of the PID file"
  MATCH "^/[^\"\\\\\n]+$" "an absolute path without quotes, backslashes or newlines")
# The bound of every lookup of the server's name, in seconds: longer than
# glibc's resolver takes by default to try three silent name servers twice
# (5 s each), short enough that a resolver that never answers is a failure.
# poll()'s timeout in milliseconds, as for the reply wait.
kelvo_setting(LOOKUP_WAIT 40 "Seconds a lookup of the server's name may take"
  RANGE 2147483 "seconds" FIXED)
