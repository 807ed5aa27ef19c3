# Debian packages built by CPack from the install components (make deb):
#   libqvnwebsockets<major>   runtime: the versioned shared library
#   libqvnwebsockets-dev      dev: headers, the static library, the .so link, CMake and pkg-config files
#   qvnwebsockets-tools       tools: the command-line programs and the servers' systemd units
# Each carries its copyright file, changelog and lintian overrides (packaging/). The packages'
# prefix is /usr whatever CMAKE_INSTALL_PREFIX says, so they can be made from any build tree:
#   cpack --config <build>/CPackConfig.cmake -B <folder>
set(QVN_MAINTAINER "qvnWebSockets maintainers <maintainers@users.noreply.c-seed-7ecb505f.example>")
set(QVN_RUNTIME_PACKAGE libqvnwebsockets${PROJECT_VERSION_MAJOR})
set(QVN_DEV_PACKAGE libqvnwebsockets-dev)
set(QVN_TOOLS_PACKAGE qvnwebsockets-tools)

# The servers' units, written at install time so that ExecStart names the bin folder of that
# install (the package's /usr/bin, or make install's prefix).
install(CODE "set(QVN_UNIT_SOURCES \"${CMAKE_SOURCE_DIR}/packaging/systemd\")
  set(QVN_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT tools)
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallUnits.cmake COMPONENT tools)

# Per package: copyright, changelog (gzip -9n, as Debian's tools compress it) and overrides.
set(QVN_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${QVN_${upper}_PACKAGE})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/lintian/${package})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.Debian
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QVN_TOOLS_PACKAGE} COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvnwebsockets)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QVN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install scripts then see the /usr prefix (the units name /usr/bin), the staging folder as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE qvnwebsockets)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QVN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file for packages built against it (only the runtime package has a shared object),
# and the ldconfig trigger instead of maintainer scripts that call ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/triggers ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "qvnWebSockets component library (shared library)
HTTP client with TLS through OpenSSL, HTTP and SOCKS proxies; JSON documents;
JWT signing and validation; OAuth 2.0 clients and servers; a WebSocket client
and a WebSocket and HTTP server (RFC 6455, permessage-deflate, browser
fallbacks); and a load-balancer relay protocol.

This package holds the shared library that programs built against it need.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QVN_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QVN_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), libssl-dev, zlib1g-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "qvnWebSockets component library (development files)
HTTP client, JSON, JWT, OAuth 2.0, WebSocket client and server, and load-
balancer components for C++20 programs.

This package holds the headers, the static library and the CMake and pkg-
config files: find_package(qvnWebSockets) or pkg-config qvnwebsockets.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QVN_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "qvnWebSockets command-line tools and servers
qvn-http (a small curl), qvn-ws-client, qvn-ws-server (WebSocket and HTTP
server), qvn-lb-server (load-balancer relay, in memory or on Redis), qvn-jwt,
qvn-oauth2 and a local stand-in of a geolocation service.

The servers come with systemd units, not enabled, that run them without root.")

include(CPack)
