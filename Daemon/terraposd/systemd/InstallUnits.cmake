# Run by `cmake --install` (see CMakeLists.txt): writes the units for the
# install prefix and installs them with the sysusers.d entry.
function(tp_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tp_full_path(TP_SBINDIR "${TP_SBINDIR_REL}")
tp_full_path(TP_SYSCONFDIR "${TP_SYSCONFDIR_REL}")
tp_full_path(TP_DOCDIR "${TP_DOCDIR_REL}")
tp_full_path(TP_DATADIR "${TP_DATADIR_REL}")
tp_full_path(system_units "${TP_SYSTEM_UNIT_DIR_REL}")
tp_full_path(user_units "${TP_USER_UNIT_DIR_REL}")
tp_full_path(sysusers "${TP_SYSUSERS_DIR_REL}")

file(MAKE_DIRECTORY "${TP_UNIT_WORK}/system" "${TP_UNIT_WORK}/user")
configure_file("${TP_UNIT_SOURCES}/terraposd.service.in" "${TP_UNIT_WORK}/system/terraposd.service" @ONLY)
configure_file("${TP_UNIT_SOURCES}/terraposd-user.service.in" "${TP_UNIT_WORK}/user/terraposd.service" @ONLY)

file(INSTALL DESTINATION "${system_units}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TP_UNIT_WORK}/system/terraposd.service")
file(INSTALL DESTINATION "${user_units}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TP_UNIT_WORK}/user/terraposd.service")
file(INSTALL DESTINATION "${sysusers}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TP_UNIT_SOURCES}/terraposd.sysusers" RENAME terraposd.conf)
# The unit's Documentation= page, and the drop-in an administrator copies
# when the source is gpsd.
file(INSTALL DESTINATION "${TP_DOCDIR}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TP_README}")
file(INSTALL DESTINATION "${TP_DATADIR}/terrapos/systemd" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${TP_UNIT_SOURCES}/terraposd-gpsd.conf")
