# Internal subsystem libraries: one per folder under src/, each an OBJECT library
# (compiled once) wrapped in a STATIC library that carries its dependencies.
set_property(GLOBAL PROPERTY QVN_SUBSYSTEMS "")

function(qvn_subsystem name dir)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp)
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/stubs/${name}_stub.cpp)
    file(WRITE ${stub} "// ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(qvn_${name}_obj OBJECT ${srcs})
  target_include_directories(qvn_${name}_obj PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qvnWebSockets>)
  foreach(dep IN LISTS A_DEPS)
    target_link_libraries(qvn_${name}_obj PUBLIC qvn_${dep}_obj)
  endforeach()
  target_link_libraries(qvn_${name}_obj PUBLIC ${A_LIBS})
  add_library(qvn_${name} STATIC $<TARGET_OBJECTS:qvn_${name}_obj>)
  target_link_libraries(qvn_${name} PUBLIC qvn_${name}_obj)
  foreach(dep IN LISTS A_DEPS)
    target_link_libraries(qvn_${name} PUBLIC qvn_${dep})
  endforeach()
  target_link_libraries(qvn_${name} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY QVN_SUBSYSTEMS ${name})
endfunction()

# The libraries users get, as Debian ships its own: every subsystem's objects in one shared
# library (versioned SONAME) and in one static archive of the same name. The package exports
# them as qvnWebSockets::qvnwebsockets_shared and ::qvnwebsockets_static; its config file makes
# qvnWebSockets::qvnwebsockets the shared one unless the consumer asks for the static one.
function(qvn_public_library target)
  get_property(subs GLOBAL PROPERTY QVN_SUBSYSTEMS)
  set(objs "")
  foreach(s IN LISTS subs)
    list(APPEND objs $<TARGET_OBJECTS:qvn_${s}_obj>)
  endforeach()
  add_library(${target} SHARED ${objs})
  add_library(${target}_static STATIC ${objs})
  add_library(qvnWebSockets::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME qvnwebsockets EXPORT_NAME ${target}_shared
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  set_target_properties(${target}_static PROPERTIES OUTPUT_NAME qvnwebsockets EXPORT_NAME ${target}_static)
  foreach(t ${target} ${target}_static)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qvnWebSockets>)
    target_compile_features(${t} PUBLIC cxx_std_20)
    target_link_libraries(${t} PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
    # A sanitized library can only be linked into sanitized programs.
    if(QVN_SANITIZE)
      target_link_options(${t} INTERFACE -fsanitize=address,undefined)
    elseif(QVN_TSAN)
      target_link_options(${t} INTERFACE -fsanitize=thread)
    endif()
  endforeach()

  # Install components as the Debian packages split them (cmake/Packaging.cmake): the versioned
  # shared library is "runtime"; what a build against it needs is "dev".
  install(TARGETS ${target} ${target}_static EXPORT qvnWebSocketsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvnWebSockets COMPONENT dev
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT qvnWebSocketsTargets NAMESPACE qvnWebSockets::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvnWebSockets COMPONENT dev)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qvnWebSocketsConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qvnWebSocketsConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvnWebSockets)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/qvnWebSocketsConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/qvnWebSocketsConfig.cmake ${CMAKE_BINARY_DIR}/qvnWebSocketsConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qvnWebSockets COMPONENT dev)
  # The .pc file finds its prefix from where it lies, so any install prefix gives a working file.
  file(RELATIVE_PATH QVN_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" QVN_PC_PREFIX_FROM_PCDIR "${QVN_PC_PREFIX_FROM_PCDIR}")
  set(QVN_PC_DESCRIPTION "HTTP client, JSON, JWT, OAuth 2.0, WebSocket client and server, and load-balancer components")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/qvnwebsockets.pc.in ${CMAKE_BINARY_DIR}/qvnwebsockets.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/qvnwebsockets.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# tests/<label>/<area>/*.cpp becomes the GoogleTest program <label>_<area>, linked with the
# subsystem of the same name (when there is one) and the shared test support library.
# A folder with its own CMakeLists.txt declares its programs itself.
function(qvn_add_test_folders)
  file(GLOB support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  add_library(qvn_testsupport STATIC ${support_srcs})
  target_include_directories(qvn_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qvn_testsupport PUBLIC GTest::gtest qvn_rtl OpenSSL::Crypto Threads::Threads)
  if(TARGET qvnOpenAPIDemo)
    set(have_demo 1)
  else()
    set(have_demo 0)
  endif()
  target_compile_definitions(qvn_testsupport PUBLIC
    QVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QVN_BINARY_DIR="${CMAKE_BINARY_DIR}" QVN_HAVE_DEMO=${have_demo})
  foreach(label unit integration interop gui)
    file(GLOB areas LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/${label}/*)
    foreach(dir IN LISTS areas)
      if(NOT IS_DIRECTORY ${dir})
        continue()
      endif()
      get_filename_component(area ${dir} NAME)
      if(EXISTS ${dir}/CMakeLists.txt)
        add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/tests/${label}/${area})
        continue()
      endif()
      file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
      if(NOT srcs)
        continue()
      endif()
      qvn_add_gtest(${label}_${area} ${label} ${srcs})
      # The server suites run a second time with every server on the thread-per-connection
      # scheduler (the first pass runs the default, the event loop).
      if(label STREQUAL "integration" AND area MATCHES "^(net|http|server)$")
        gtest_discover_tests(${label}_${area} TEST_PREFIX "thread:" TEST_LIST ${label}_${area}_thread_tests
          PROPERTIES LABELS ${label} TIMEOUT 300 ENVIRONMENT QVN_SCHEDULER=thread DISCOVERY_TIMEOUT 60
          WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      endif()
      if(TARGET qvn_${area})
        target_link_libraries(${label}_${area} PRIVATE qvn_${area})
      endif()
    endforeach()
  endforeach()
endfunction()

# One GoogleTest program; every test case becomes its own CTest test so ctest -j spreads them.
function(qvn_add_gtest target label)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE qvn_testsupport GTest::gtest_main)
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} TIMEOUT 300 DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
