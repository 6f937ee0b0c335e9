# Compiler flags shared by everything that ships.
function(kelvo_strict_flags target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic
    -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)
  if(KELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kelvo_add_daemon(target [NAME value]...)
# A daemon: the code of kelvo_daemon_main, compiled once, and a source file of
# its own that defines its settings (cmake/kelvo_settings.cpp.in), so one build
# tree can hold daemons built with different settings. A daemon whose server
# is a numeric address links kelvo_server_numeric, with no resolver and no
# child; any other links the lookup, kelvo_server_lookup. NAME is a setting of
# cmake/kelvo_settings.cmake; one not named takes its cache variable's value.
# Each value is checked by its row. Beside the source, TARGET_settings.env
# holds one KELVO_NAME=value line per setting, for scripts: read it, do not
# source it, since a value runs raw to the end of its line. The target's
# properties KELVO_NAME hold the same values, for generator expressions.
function(kelvo_add_daemon target)
  get_property(names GLOBAL PROPERTY KELVO_SETTINGS)
  # The arguments one by one, as given: a ';' in a value stays in it.
  set(named "")
  set(i 1)
  while(i LESS ARGC)
    set(name "${ARGV${i}}")
    math(EXPR i "${i} + 1")
    if(NOT name IN_LIST names OR name IN_LIST named OR NOT i LESS ARGC)
      message(FATAL_ERROR "kelvo_add_daemon(${target}): '${name}' is no setting, "
        "is given twice or lacks its value; the settings: ${names}")
    endif()
    list(APPEND named ${name})
    set(value_${name} "${ARGV${i}}")
    math(EXPR i "${i} + 1")
  endwhile()

  set(env "")
  foreach(name IN LISTS names)
    if(name IN_LIST named)
      set(KELVO_${name} "${value_${name}}")
    endif()
    kelvo_check_setting_value(${name} "${KELVO_${name}}")
    string(APPEND env "KELVO_${name}=${KELVO_${name}}\n")
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_settings.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/kelvo_settings.cpp.in" "${source}" @ONLY)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}_settings.env" "${env}")

  add_executable(${target} "${source}")
  kelvo_numeric_address("${KELVO_NTP_SERVER}" family)
  if(family)
    target_link_libraries(${target} PRIVATE kelvo_daemon_main kelvo_server_numeric)
  else()
    target_link_libraries(${target} PRIVATE kelvo_daemon_main kelvo_server_lookup)
  endif()
  kelvo_strict_flags(${target})
  # Whatever the C++ runtime is not asked for stays out of the binary.
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--gc-sections)
  foreach(name IN LISTS names)
    set_property(TARGET ${target} PROPERTY KELVO_${name} "${KELVO_${name}}")
  endforeach()
endfunction()
