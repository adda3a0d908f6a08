# Install step for a systemd unit (and the daemon's settings file), run by
# cmake_install.cmake with the SHUTTERD_* folders set before it, and
# SHUTTERD_UNIT: shutterd (the daemon's unit and settings file) or
# shutterd-alpaca (the Alpaca server's unit). Paths in the unit are those
# of the prefix in force at install time; DESTDIR is honoured by
# file(INSTALL).

# The GNU rule: the prefix /usr keeps its configuration in /etc.
if(IS_ABSOLUTE "${SHUTTERD_SYSCONFDIR}")
  set(sysconfdir "${SHUTTERD_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/${SHUTTERD_SYSCONFDIR}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${SHUTTERD_SYSCONFDIR}")
endif()

foreach(dir SHUTTERD_SBINDIR SHUTTERD_BINDIR)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(SHUTTERD_DEFAULTS_FILE "${sysconfdir}/default/shutterd")
set(SHUTTERD_ALPACA_DEFAULTS_FILE "${sysconfdir}/default/shutterd-alpaca")
set(SHUTTERD_ALPACA_BIN "${SHUTTERD_BINDIR}/shutterd-alpaca")
if(IS_ABSOLUTE "${SHUTTERD_SYSTEMD_UNITDIR}")
  set(unitdir "${SHUTTERD_SYSTEMD_UNITDIR}")
else()
  set(unitdir "${CMAKE_INSTALL_PREFIX}/${SHUTTERD_SYSTEMD_UNITDIR}")
endif()
configure_file("${SHUTTERD_SOURCE_DIR}/${SHUTTERD_UNIT}.service.in"
  "${SHUTTERD_WORK_DIR}/${SHUTTERD_UNIT}.service" @ONLY)

file(INSTALL "${SHUTTERD_WORK_DIR}/${SHUTTERD_UNIT}.service"
  DESTINATION "${unitdir}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(SHUTTERD_UNIT STREQUAL "shutterd")
  file(INSTALL "${SHUTTERD_SOURCE_DIR}/shutterd.default"
    DESTINATION "${sysconfdir}/default"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    RENAME shutterd)
endif()
