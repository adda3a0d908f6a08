# Install step for the systemd unit and its settings file, run by
# cmake_install.cmake with the SHUTTERD_* folders set before it. Paths in
# the unit are those of the prefix in force at install time; DESTDIR is
# honoured by file(INSTALL).

# The GNU rule: the prefix /usr keeps its configuration in /etc.
if(IS_ABSOLUTE "${SHUTTERD_SYSCONFDIR}")
  set(sysconfdir "${SHUTTERD_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/${SHUTTERD_SYSCONFDIR}")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/${SHUTTERD_SYSCONFDIR}")
endif()

if(NOT IS_ABSOLUTE "${SHUTTERD_SBINDIR}")
  set(SHUTTERD_SBINDIR "${CMAKE_INSTALL_PREFIX}/${SHUTTERD_SBINDIR}")
endif()
set(SHUTTERD_DEFAULTS_FILE "${sysconfdir}/default/shutterd")
configure_file("${SHUTTERD_SOURCE_DIR}/shutterd.service.in"
  "${SHUTTERD_WORK_DIR}/shutterd.service" @ONLY)

file(INSTALL "${SHUTTERD_WORK_DIR}/shutterd.service"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/${SHUTTERD_SYSTEMD_UNITDIR}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${SHUTTERD_SOURCE_DIR}/shutterd.default"
  DESTINATION "${sysconfdir}/default"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  RENAME shutterd)
