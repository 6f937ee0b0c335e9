# Installation: the daemon in sbin, its man page, its systemd unit and the
# entry that tells timedatectl about the unit.
include(GNUInstallDirs)
include(cmake/kelvo_unit.cmake)

set(KELVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix or absolute")
set(KELVO_NTP_UNITS_DIR "lib/systemd/ntp-units.d" CACHE STRING
    "Where systemd-timedated looks for NTP units, relative to the prefix or absolute")
# A package build turns this off and strips with its own tools, which keep the
# debugging symbols apart.
option(KELVO_INSTALL_STRIP "Strip the daemon at install, whether or not --strip is given" ON)

kelvo_configure_unit(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/kelvo-ntpdate.service"
  PID_FILE "${KELVO_PID_FILE}" DAEMON "${CMAKE_INSTALL_FULL_SBINDIR}/kelvo_ntpdate")
# The page gives this build's settings (KELVO_NAME) and their defaults
# (KELVO_NAME_DEFAULT).
get_property(names GLOBAL PROPERTY KELVO_SETTINGS)
foreach(name IN LISTS names)
  get_property(KELVO_${name}_DEFAULT GLOBAL PROPERTY KELVO_SETTING_${name}_DEFAULT)
endforeach()
configure_file(dist/kelvo_ntpdate.8.in kelvo_ntpdate.8 @ONLY)

if(KELVO_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS kelvo_ntpdate RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kelvo_ntpdate.8"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kelvo-ntpdate.service"
        DESTINATION "${KELVO_SYSTEMD_UNIT_DIR}")
install(FILES dist/50-kelvo-ntpdate.list DESTINATION "${KELVO_NTP_UNITS_DIR}")
# The supervisor of the inits that have none of their own (the init script).
install(PROGRAMS dist/kelvo-supervise DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/kelvo-ntpdate")
