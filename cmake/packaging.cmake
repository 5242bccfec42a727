# Installing the service for systemd, and its Debian package (CPack's DEB
# generator). The program itself is installed by service/CMakeLists.txt, to
# sbin: it is a system daemon that the service manager runs, not a command.

# Relative to the prefix. systemd reads units from /usr/lib/systemd/system
# (the package) and from /usr/local/lib/systemd/system (a source install).
set(HATMON_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Install directory of the systemd unit (relative: under the prefix)")
set(HATMON_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Install directory of the sysusers.d entry (relative: under the prefix)")
set(HATMON_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
    "Install directory of the udev rule (relative: under the prefix)")
set(HATMON_DEB_MAINTAINER "hatmon developers <hatmon@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(hatmon_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(hatmon_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${hatmon_pkg_src}/hatmon.service ${hatmon_pkg_src}/hatmon.8 ${hatmon_pkg_src}/hatmon.sysusers)

# The unit in the source tree names the package's paths of the programs; an
# install elsewhere gets a unit that names its own.
file(READ ${hatmon_pkg_src}/hatmon.service hatmon_unit)
foreach(hatmon_line
        "ExecStart=/usr/sbin/hatmon|ExecStart=${CMAKE_INSTALL_FULL_SBINDIR}/hatmon"
        "ExecStopPost=-/usr/libexec/hatmon/hatmon-fan-off|ExecStopPost=-${CMAKE_INSTALL_FULL_LIBEXECDIR}/hatmon/hatmon-fan-off")
  string(REPLACE "|" ";" hatmon_pair "${hatmon_line}")
  list(GET hatmon_pair 0 hatmon_from)
  list(GET hatmon_pair 1 hatmon_to)
  string(FIND "${hatmon_unit}" "\n${hatmon_from}\n" hatmon_exec_at)
  if(hatmon_exec_at EQUAL -1)
    message(FATAL_ERROR "packaging/hatmon.service: no line ${hatmon_from}")
  endif()
  string(REPLACE "\n${hatmon_from}\n" "\n${hatmon_to}\n" hatmon_unit "${hatmon_unit}")
endforeach()
file(CONFIGURE OUTPUT ${hatmon_pkg_bin}/hatmon.service CONTENT "${hatmon_unit}" @ONLY)

# The system user is defined once, by the sysusers.d entry; the postinst
# makes the same user from its fields.
file(STRINGS ${hatmon_pkg_src}/hatmon.sysusers hatmon_user_line REGEX "^u hatmon ")
if(NOT hatmon_user_line MATCHES "^u hatmon - \"([^\"]*)\" ([^ ]+) ([^ ]+)$")
  message(FATAL_ERROR "packaging/hatmon.sysusers: no line u hatmon - \"GECOS\" HOME SHELL")
endif()
set(HATMON_USER_GECOS "${CMAKE_MATCH_1}")
set(HATMON_USER_HOME "${CMAKE_MATCH_2}")
set(HATMON_USER_SHELL "${CMAKE_MATCH_3}")
configure_file(${hatmon_pkg_src}/postinst.in ${hatmon_pkg_bin}/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

# Manual pages are installed compressed, as Debian wants them.
file(MAKE_DIRECTORY ${hatmon_pkg_bin})
execute_process(COMMAND gzip -9nc ${hatmon_pkg_src}/hatmon.8
                OUTPUT_FILE ${hatmon_pkg_bin}/hatmon.8.gz
                RESULT_VARIABLE hatmon_gzip_status)
if(NOT hatmon_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/hatmon.8 failed: ${hatmon_gzip_status}")
endif()

# Reproducible packages: file times in the archives and the changelog's date
# are SOURCE_DATE_EPOCH, which is the time of the last commit when not set.
set(hatmon_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT hatmon_epoch)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE hatmon_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(hatmon_epoch)
  set(ENV{SOURCE_DATE_EPOCH} "${hatmon_epoch}")
endif()

# A native package's changelog.
string(TIMESTAMP hatmon_pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${hatmon_pkg_bin}/changelog CONTENT
"hatmon (${PROJECT_VERSION}) unstable; urgency=medium

  * hatmon ${PROJECT_VERSION}.

 -- ${HATMON_DEB_MAINTAINER}  ${hatmon_pkg_date}
" @ONLY)
execute_process(COMMAND gzip -9nc ${hatmon_pkg_bin}/changelog
                OUTPUT_FILE ${hatmon_pkg_bin}/changelog.gz)

install(FILES ${hatmon_pkg_bin}/hatmon.service DESTINATION ${HATMON_SYSTEMD_UNITDIR})
install(FILES ${hatmon_pkg_src}/hatmon.sysusers DESTINATION ${HATMON_SYSUSERSDIR} RENAME hatmon.conf)
install(FILES ${hatmon_pkg_src}/60-hatmon.rules DESTINATION ${HATMON_UDEV_RULESDIR})
install(FILES ${hatmon_pkg_bin}/hatmon.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${hatmon_pkg_src}/copyright ${hatmon_pkg_bin}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The fan's thresholds: /etc/hatmon.conf whatever the prefix, since that is
# where the service reads it. An installation keeps a file that is already
# there (the user's own settings); the package marks it a conffile, which
# dpkg keeps across upgrades and removes on purge.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hatmon_pkg_src}/hatmon.conf)
install(CODE "
  set(hatmon_conf \"\$ENV{DESTDIR}/etc/hatmon.conf\")
  if(EXISTS \"\${hatmon_conf}\" OR IS_SYMLINK \"\${hatmon_conf}\")
    message(STATUS \"Kept: \${hatmon_conf}\")
    # As shipped, it is this installation's to uninstall all the same.
    file(READ \"\${hatmon_conf}\" hatmon_conf_there)
    file(READ \"${hatmon_pkg_src}/hatmon.conf\" hatmon_conf_shipped)
    if(hatmon_conf_there STREQUAL hatmon_conf_shipped)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES /etc/hatmon.conf)
    endif()
  else()
    file(INSTALL DESTINATION \"/etc\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${hatmon_pkg_src}/hatmon.conf\")
  endif()")
file(CONFIGURE OUTPUT ${hatmon_pkg_bin}/conffiles CONTENT "/etc/hatmon.conf\n")

# The Debian architecture of the target: arm64 and armhf from the cross
# toolchains, the build machine's own otherwise.
set(hatmon_deb_arch "")
find_program(HATMON_DPKG_ARCHITECTURE dpkg-architecture)
if(HATMON_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND ${HATMON_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE hatmon_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()
if(NOT hatmon_deb_arch)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(hatmon_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(hatmon_deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(hatmon_deb_arch amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hatmon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HATMON_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status screen and fan control for a Raspberry Pi OLED add-on board")
set(CPACK_PACKAGE_DESCRIPTION
"hatmon drives a Raspberry Pi add-on board with a 128 x 32 SSD1306 OLED panel
and a fan switched through an I2C port expander. Once a second it shows the
CPU temperature and the wired and wireless IPv4 addresses on the panel and
switches the fan (on at 37 degrees Celsius, off below 36, unless
/etc/hatmon.conf sets other thresholds). It runs as a systemd service under
its own system user in the i2c and gpio groups; stopping the service
switches the fan off.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed into the package's tree through DESTDIR, so that /etc/hatmon.conf
# lands there and never on the machine that builds the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(hatmon_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${hatmon_deb_arch})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${hatmon_pkg_bin}/postinst ${hatmon_pkg_src}/prerm ${hatmon_pkg_src}/postrm
  ${hatmon_pkg_bin}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# dpkg-shlibdeps must look up the target's libraries, not the build machine's;
# cpack run by hand gets the same SOURCE_DATE_EPOCH as the configure step.
file(CONFIGURE OUTPUT ${hatmon_pkg_bin}/cpack-options.cmake CONTENT
"if(CPACK_GENERATOR STREQUAL \"DEB\" AND \"@hatmon_deb_arch@\")
  set(ENV{DEB_HOST_ARCH} \"@hatmon_deb_arch@\")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND \"@hatmon_epoch@\")
  set(ENV{SOURCE_DATE_EPOCH} \"@hatmon_epoch@\")
endif()
" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${hatmon_pkg_bin}/cpack-options.cmake)

include(CPack)
