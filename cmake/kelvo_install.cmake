# Installation: the stripped daemon in sbin, its man page and its systemd unit;
# and a Debian package of the same with CPack.
include(GNUInstallDirs)

set(KELVO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")

set(KELVO_DAEMON_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/kelvo_ntpdate")
get_filename_component(KELVO_PID_DIR "${KELVO_PID_FILE}" DIRECTORY)
configure_file(dist/kelvo-ntpdate.service.in kelvo-ntpdate.service @ONLY)
configure_file(dist/kelvo_ntpdate.8.in kelvo_ntpdate.8 @ONLY)

# Stripped whether or not --strip is given.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS kelvo_ntpdate RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kelvo_ntpdate.8"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/kelvo-ntpdate.service"
        DESTINATION "${KELVO_SYSTEMD_UNIT_DIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo-ntpdate)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "kelvo_ntpdate developers <kelvo-ntpdate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tiny daemon that keeps the clock in step with an NTP server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tiny daemon that keeps the clock in step with an NTP server
 kelvo_ntpdate sends one NTP client request at start and then every hour,
 checks the reply against the request it sent, and steps the system clock
 when it is more than a second off. It runs under systemd as
 kelvo-ntpdate.service, with only CAP_SYS_TIME.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from what the binary links: libc, and nothing else.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "systemd-timesyncd, chrony, ntp, ntpsec, openntpd")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
include(CPack)
