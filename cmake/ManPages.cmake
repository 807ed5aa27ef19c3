# Manual pages of the tools, made from their --help by help2man (the tools document themselves;
# a page per tool is what man and Debian expect), compressed as Debian ships them, installed with
# the tools. Without help2man the build goes on without them.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: no manual pages for the tools")
  return()
endif()
set(qvn_man_names
  "qvn-http=a small curl over the qvnWebSockets HTTP client"
  "qvn-jwt=sign, verify and decode JSON Web Tokens"
  "qvn-ws-client=WebSocket client: sends standard input, prints what arrives"
  "qvn-ws-server=WebSocket and HTTP server"
  "qvn-oauth2=OAuth 2.0 client flows and authorization server"
  "qvn-lb-server=load-balancer relay for qvn-ws-server"
  "geo-stand-in=local stand-in of the geolocation service of the demo")
set(pages "")
foreach(entry IN LISTS qvn_man_names)
  string(REGEX REPLACE "=.*" "" tool "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" name "${entry}")
  if(NOT TARGET ${tool})
    continue()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${tool}.1.gz)
  # A fixed SOURCE_DATE_EPOCH (2027-01-01) keeps the page the same from one build to the next.
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1798794000
            sh -c "\"$0\" --no-info --version-string=${PROJECT_VERSION} --name=\"$1\" \"$2\" | gzip -9n > \"$3\""
            ${HELP2MAN} "${name}" $<TARGET_FILE:${tool}> ${page}
    DEPENDS ${tool} VERBATIM)
  list(APPEND pages ${page})
endforeach()
add_custom_target(qvn_man_pages ALL DEPENDS ${pages})
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
