# The daemon's build-time settings, each declared once: below, a row each
# with its cache variable's default and help, and the check that every value
# of it must pass, the installed daemon's and the test daemons' alike.
# kelvo_add_daemon() takes a daemon's values by these names; its code reads
# them through src/settings.h, and scripts through its TARGET_settings.env.

# kelvo_setting(NAME DEFAULT HELP MATCH regex what [FIXED])
# kelvo_setting(NAME DEFAULT HELP RANGE max unit [FIXED])
# kelvo_setting(NAME DEFAULT HELP CHECK function what [FIXED])
# Declares the cache variable KELVO_NAME. MATCH: a value must match the
# regex; RANGE: it must be a whole number from 1 to max; CHECK: the function,
# called with (KELVO_NAME value what), refuses a value it finds bad. FIXED: no cache
# variable, so no build can change it; only kelvo_add_daemon() may name
# another value, as the tests do.
function(kelvo_setting name default help kind rule what)
  if(NOT kind MATCHES "^(MATCH|RANGE|CHECK)$")
    message(FATAL_ERROR "kelvo_setting(${name}): '${kind}' is not MATCH, RANGE or CHECK")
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
  elseif(kind STREQUAL CHECK)
    cmake_language(CALL ${rule} KELVO_${name} "${value}" "${what}")
  else()
    kelvo_check_range(KELVO_${name} "${value}" "${rule}" "${what}")
  endif()
endfunction()

# An IPv4 address as inet_pton() reads one: four decimal numbers from 0 to
# 255, no leading zero.
set(kelvo_ipv4_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
set(kelvo_ipv4_regex "${kelvo_ipv4_octet}[.]${kelvo_ipv4_octet}[.]${kelvo_ipv4_octet}[.]${kelvo_ipv4_octet}")
set(kelvo_ipv6_group "[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?")

# kelvo_numeric_address(value out [bytes_out]): sets out to AF_INET or
# AF_INET6 where the daemon's inet_pton() reads the value as a numeric address
# of that family, else to "" (a host name). A zone (%) is never part of one.
# bytes_out, if named, gets the address's bytes as inet_pton() writes them,
# a list of numbers from 0 to 255 (empty for a host name).
function(kelvo_numeric_address value out)
  set(${out} "" PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} "" PARENT_SCOPE)
  endif()
  if(value MATCHES "^(${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})$")
    set(${out} AF_INET PARENT_SCOPE)
    if(ARGC GREATER 2)
      set(${ARGV2} "${CMAKE_MATCH_1};${CMAKE_MATCH_3};${CMAKE_MATCH_5};${CMAKE_MATCH_7}" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(NOT value MATCHES "^[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*$" OR value MATCHES ":::")
    return()
  endif()
  # A dotted IPv4 address may end it, in place of the last two groups.
  if(value MATCHES "[.]")
    if(NOT value MATCHES ":(${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})[.](${kelvo_ipv4_octet})$")
      return()
    endif()
    math(EXPR high "${CMAKE_MATCH_1} * 256 + ${CMAKE_MATCH_3}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR low "${CMAKE_MATCH_5} * 256 + ${CMAKE_MATCH_7}" OUTPUT_FORMAT HEXADECIMAL)
    string(REPLACE "0x" "" high "${high}")
    string(REPLACE "0x" "" low "${low}")
    string(REGEX REPLACE ":${kelvo_ipv4_regex}$" ":${high}:${low}" value "${value}")
  endif()
  # At most one "::", which stands for one group of zeros or more.
  string(REGEX MATCHALL "::" elisions "${value}")
  list(LENGTH elisions elided)
  set(groups "(${kelvo_ipv6_group}(:${kelvo_ipv6_group})*)?")
  if(elided GREATER 1)
    return()
  elseif(elided EQUAL 1)
    string(REPLACE "::" ";" sides "${value}")
    list(GET sides 0 left)
    list(GET sides 1 right)
    if(NOT left MATCHES "^${groups}$" OR NOT right MATCHES "^${groups}$")
      return()
    endif()
    string(REGEX MATCHALL "${kelvo_ipv6_group}" left "${left}")
    string(REGEX MATCHALL "${kelvo_ipv6_group}" right "${right}")
    list(LENGTH left left_count)
    list(LENGTH right right_count)
    math(EXPR zeros "8 - ${left_count} - ${right_count}")
    if(zeros LESS 1)
      return()
    endif()
    set(found ${left})
    foreach(i RANGE 1 ${zeros})
      list(APPEND found 0)
    endforeach()
    list(APPEND found ${right})
  else()
    if(NOT value MATCHES "^${kelvo_ipv6_group}(:${kelvo_ipv6_group})*$")
      return()
    endif()
    string(REGEX MATCHALL "${kelvo_ipv6_group}" found "${value}")
    list(LENGTH found count)
    if(NOT count EQUAL 8)
      return()
    endif()
  endif()
  set(${out} AF_INET6 PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(bytes "")
    foreach(group IN LISTS found)
      math(EXPR high "0x${group} >> 8")
      math(EXPR low "0x${group} & 255")
      list(APPEND bytes ${high} ${low})
    endforeach()
    set(${ARGV2} "${bytes}" PARENT_SCOPE)
  endif()
endfunction()

# The server: a host name, or a numeric address of either family that one
# server can answer from. A link-local IPv6 address needs a zone, the
# interface it is reached on, whose index is known only at run time: neither
# is taken. An IPv4-mapped IPv6 address is sent through an IPv6 socket, which
# reaches no IPv4 server where the host makes IPv6 sockets IPv6 only
# (net.ipv6.bindv6only=1): its IPv4 form is asked for instead, which works on
# every host, rather than built in its place, so that the daemon holds the
# address as it was given.
function(kelvo_check_server name value what)
  if(value MATCHES "%")
    message(FATAL_ERROR "${name}='${value}' is not valid: an IPv6 address with a zone "
      "(%interface) is not supported; ${what}")
  endif()
  kelvo_numeric_address("${value}" family bytes)
  if(NOT family AND NOT value MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "${name}='${value}' is not valid: ${what}")
  endif()
  if(NOT family)
    return()
  endif()
  # The bytes that the daemon sends to, written with dots between them.
  list(JOIN bytes "." dotted)
  list(GET bytes 0 first)
  list(GET bytes 1 second)
  set(refused "")
  if(dotted MATCHES "^0([.]0)*$")
    set(refused "the unspecified address is no server's")
  elseif(family STREQUAL AF_INET AND dotted STREQUAL "255.255.255.255")
    set(refused "the limited broadcast address is no one server's")
  elseif((family STREQUAL AF_INET AND first GREATER_EQUAL 224 AND first LESS_EQUAL 239)
      OR (family STREQUAL AF_INET6 AND first EQUAL 255))
    set(refused "a multicast address is a group's, not one server's")
  elseif(family STREQUAL AF_INET6 AND first EQUAL 254 AND second GREATER_EQUAL 128
      AND second LESS_EQUAL 191)
    set(refused "a link-local IPv6 address needs a zone, which is not supported")
  elseif(family STREQUAL AF_INET6 AND dotted MATCHES
      "^0[.]0[.]0[.]0[.]0[.]0[.]0[.]0[.]0[.]0[.]255[.]255[.](.+)$")
    message(FATAL_ERROR "${name}='${value}' is not valid: an IPv4-mapped IPv6 address "
      "reaches no server where IPv6 sockets are IPv6 only (net.ipv6.bindv6only=1); "
      "give the IPv4 address ${CMAKE_MATCH_1}")
  endif()
  if(refused)
    message(FATAL_ERROR "${name}='${value}' is not valid: ${refused}; ${what}")
  endif()
endfunction()

kelvo_setting(NTP_SERVER "pool.ntp.org" "Host name or numeric address of the NTP server"
  CHECK kelvo_check_server
  "a host name of letters, digits, dots and hyphens, or a numeric IPv4 or IPv6 address")
kelvo_setting(NTP_PORT 123 "UDP port of the NTP server"
  RANGE 65535 "a UDP port")
# The wait becomes poll()'s timeout in milliseconds, a signed int.
kelvo_setting(REPLY_WAIT 3 "Seconds to wait for a reply"
  RANGE 2147483 "seconds")
# The interval is sleep()'s unsigned argument.
kelvo_setting(POLL_INTERVAL 3600 "Seconds to sleep between exchanges"
  RANGE 4294967295 "seconds")
# The path is a C string literal in the generated source, a value to the end
# of its line in the settings file, and lands unquoted in a unit's
# ReadWritePaths= and in a shell command of its ExecStopPost=: no blank,
# quote, backslash, newline or % specifier.
# Nor a . or .. component: systemd ignores a ReadWritePaths= that is not
# normalised, and RuntimeDirectory= would name /run or its parent.
kelvo_setting(PID_FILE "/var/run/kelvo_ntpdate.pid" "Path of the PID file"
  MATCH "^(/([A-Za-z0-9_+-]|[.][A-Za-z0-9_+-]|[.][.][A-Za-z0-9._+-])[A-Za-z0-9._+-]*)+$"
  "an absolute path of letters, digits and . _ + - only, without . or .. components")
# The bound of every lookup of the server's name, in seconds: longer than
# glibc's resolver takes by default to try three silent name servers twice
# (5 s each), short enough that a resolver that never answers is a failure.
# poll()'s timeout in milliseconds, as for the reply wait.
kelvo_setting(LOOKUP_WAIT 40 "Seconds a lookup of the server's name may take"
  RANGE 2147483 "seconds" FIXED)
