# Makes the Debian packages from the build tree as make deb does (CPack), then checks them as a
# user and Debian would: what each package holds, the runtime's ldconfig trigger and shlibs file,
# lintian (errors and warnings fail; the accepted tags are overridden inside the packages, each
# with its reason, from packaging/lintian/), the systemd units, and a consumer built and run
# against the tree the packages extract to, with CMake and with pkg-config.
file(REMOVE_RECURSE ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/ConsumerChecks.cmake)
# Functions, not macros: the patterns reach the regular expression as written.
function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for ${pattern} in:\n${text}")
  endif()
endfunction()
function(expect_not text pattern what)
  if(text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: ${pattern} should not be in:\n${text}")
  endif()
endfunction()

# gzip rather than the packages' xz: the same packages, made in a fraction of the time.
run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK}/debs -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip)
set(version ${VERSION})
string(REGEX REPLACE "\\..*" "" major ${VERSION})
set(runtime ${WORK}/debs/libqvnwebsockets${major}_${version}_amd64.deb)
set(dev ${WORK}/debs/libqvnwebsockets-dev_${version}_amd64.deb)
set(tools ${WORK}/debs/qvnwebsockets-tools_${version}_amd64.deb)
foreach(deb ${runtime} ${dev} ${tools})
  if(NOT EXISTS ${deb})
    file(GLOB made ${WORK}/debs/*.deb)
    message(FATAL_ERROR "${deb} was not made; made: ${made}")
  endif()
endforeach()

# What each package holds, and what it must leave to the others.
run(dpkg-deb -c ${runtime})
set(files "${out}")
expect("${files}" "\\./usr/lib/libqvnwebsockets\\.so\\.${major}\\.[0-9.]+\n" "runtime")
expect("${files}" "/usr/share/doc/libqvnwebsockets${major}/copyright" "runtime")
expect_not("${files}" "\\.a\n|\\.h\n|\\.so\n|usr/bin/" "runtime")
run(dpkg-deb -c ${dev})
set(files "${out}")
foreach(f usr/lib/libqvnwebsockets\\.a usr/lib/libqvnwebsockets\\.so usr/lib/pkgconfig/qvnwebsockets\\.pc
          usr/lib/cmake/qvnWebSockets/qvnWebSocketsConfig\\.cmake
          usr/include/qvnWebSockets/server/qvnWebSocket_Server\\.h)
  expect("${files}" "\\./${f}( |\n)" "dev")
endforeach()
expect_not("${files}" "\\./[^ \n]*\\.so\\.[0-9]|usr/bin/" "dev")
run(dpkg-deb -c ${tools})
set(files "${out}")
foreach(f usr/bin/qvn-ws-server usr/bin/qvn-lb-server usr/bin/qvn-ws-client usr/bin/qvn-http
          usr/lib/systemd/system/qvn-ws-server\\.service usr/lib/systemd/system/qvn-lb-server\\.service
          usr/share/man/man1/qvn-ws-server\\.1\\.gz usr/share/man/man1/qvn-lb-server\\.1\\.gz)
  expect("${files}" "\\./${f}\n" "tools")
endforeach()
expect_not("${files}" "usr/lib/lib|usr/include" "tools")

# Programs built against the library find it through the ldconfig trigger and the shlibs file.
run(dpkg-deb -I ${runtime} triggers)
expect("${out}" "^activate-noawait ldconfig\n$" "runtime triggers")
run(dpkg-deb -I ${runtime} shlibs)
expect("${out}" "^libqvnwebsockets ${major} libqvnwebsockets${major} \\(>= ${version}\\)" "runtime shlibs")
run(dpkg-deb -f ${dev} Depends)
expect("${out}" "libqvnwebsockets${major} \\(= ${version}\\)" "dev Depends")

find_program(LINTIAN lintian)
if(LINTIAN)
  run(${LINTIAN} --fail-on error,warning ${runtime} ${dev} ${tools})
  message(STATUS "lintian: no error or warning beyond the packages' overrides\n${out}")
else()
  message(STATUS "lintian is not installed: package policy not checked")
endif()

set(root ${WORK}/root)
foreach(deb ${runtime} ${dev} ${tools})
  run(dpkg-deb -x ${deb} ${root})
endforeach()

# The units run their server as a user of its own, hardened; systemd reads them (offline).
foreach(unit qvn-ws-server qvn-lb-server)
  file(READ ${root}/usr/lib/systemd/system/${unit}.service text)
  foreach(line "ExecStart=/usr/bin/${unit} " "DynamicUser=yes" "NoNewPrivileges=yes" "ProtectSystem=strict"
               "CapabilityBoundingSet=\n" "SystemCallFilter=@system-service")
    string(FIND "${text}" "\n${line}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${unit}.service lacks ${line}:\n${text}")
    endif()
  endforeach()
  expect_not("${text}" "\n(User=root|--password |--auth-users |--token )" "${unit}.service")
  find_program(SYSTEMD_ANALYZE systemd-analyze)
  if(SYSTEMD_ANALYZE)
    # Exposure 0 (locked down) to 100 (none); "OK" ends at 3.9 on systemd's scale of ten.
    run(${SYSTEMD_ANALYZE} security --offline=yes --threshold=39 --root=${root}
        ${root}/usr/lib/systemd/system/${unit}.service)
  endif()
endforeach()

# A consumer against the extracted tree: CMake with the shared library, pkg-config with the static one.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${root}/usr)
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
check_consumer(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/lib ${WORK}/cmake/consumer)
check_linkage(${WORK}/cmake/consumer TRUE)

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${root}/usr/lib/pkgconfig)
run(${PKG_CONFIG} --static --cflags --libs qvnwebsockets)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CXX} -static ${SOURCE}/main.cpp -o ${WORK}/pc-static ${flags})
check_consumer(${WORK}/pc-static)
check_linkage(${WORK}/pc-static FALSE)
file(REMOVE_RECURSE ${WORK})
