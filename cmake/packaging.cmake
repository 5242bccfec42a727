# Installing the service for systemd: make install, and dh_auto_install for
# the Debian package (debian/), which installs the unit, the udev rule, the
# sysusers.d entry and the documents with debhelper instead
# (HATMON_DEBIAN). The program itself is installed by service/CMakeLists.txt,
# to sbin: it is a system daemon that the service manager runs, not a command.

option(HATMON_DEBIAN "Leave to debhelper what it installs itself (debian/rules)" OFF)

# Relative to the prefix. systemd reads units from /usr/lib/systemd/system
# (the package) and from /usr/local/lib/systemd/system (a source install).
set(HATMON_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Install directory of the systemd unit (relative: under the prefix)")
set(HATMON_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
    "Install directory of the sysusers.d entry (relative: under the prefix)")
set(HATMON_UDEV_RULESDIR "lib/udev/rules.d" CACHE STRING
    "Install directory of the udev rule (relative: under the prefix)")

set(hatmon_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(hatmon_pkg_bin ${PROJECT_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${hatmon_pkg_src}/hatmon.service ${hatmon_pkg_src}/hatmon.8 ${hatmon_pkg_src}/hatmon.conf)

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

# The manual page names the version; installed compressed, as Debian wants
# manual pages (gzip -n: no name or time in the file).
configure_file(${hatmon_pkg_src}/hatmon.8 ${hatmon_pkg_bin}/hatmon.8 @ONLY)
execute_process(COMMAND gzip -9nc ${hatmon_pkg_bin}/hatmon.8
                OUTPUT_FILE ${hatmon_pkg_bin}/hatmon.8.gz
                RESULT_VARIABLE hatmon_gzip_status)
if(NOT hatmon_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/hatmon.8 failed: ${hatmon_gzip_status}")
endif()
install(FILES ${hatmon_pkg_bin}/hatmon.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The unit's drop-in for the metrics file, off until the owner links it in.
install(FILES ${hatmon_pkg_src}/hatmon-metrics.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/hatmon
        RENAME metrics.conf)

if(NOT HATMON_DEBIAN)
  execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/debian/changelog
                  OUTPUT_FILE ${hatmon_pkg_bin}/changelog.gz)
  install(FILES ${hatmon_pkg_bin}/hatmon.service DESTINATION ${HATMON_SYSTEMD_UNITDIR})
  install(FILES ${hatmon_pkg_src}/hatmon.sysusers DESTINATION ${HATMON_SYSUSERSDIR} RENAME hatmon.conf)
  install(FILES ${hatmon_pkg_src}/60-hatmon.rules DESTINATION ${HATMON_UDEV_RULESDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${hatmon_pkg_bin}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The fan's thresholds: /etc/hatmon.conf whatever the prefix, since that is
# where the service reads it. An installation keeps a file that is already
# there (the user's own settings); in the package it is a conffile, which
# dpkg keeps across upgrades and removes on purge.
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
