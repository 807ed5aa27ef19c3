# Install-time step of the tools component: the servers' systemd units with ExecStart in the bin
# folder of this install. QVN_UNIT_SOURCES and QVN_UNIT_BINDIR are set by cmake/Packaging.cmake.
set(QVN_BINDIR "${CMAKE_INSTALL_PREFIX}/${QVN_UNIT_BINDIR}")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
file(GLOB units "${QVN_UNIT_SOURCES}/*.service.in")
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  message(STATUS "Installing: ${dest}/${name}")
  configure_file("${unit}" "${dest}/${name}" @ONLY)
  file(CHMOD "${dest}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
