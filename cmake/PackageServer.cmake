# skiffly-server: the signalling and relay server with the share page, run by systemd as a
# confined service (skiffly-server.service) whose settings live in /etc/default/skiffly-server.
set(_out ${SKIFFLY_PACKAGE_OUT}/server)
set(_in ${SKIFFLY_PACKAGE_DIR}/server)
set(_doc share/doc/skiffly-server)
file(MAKE_DIRECTORY ${_out}/man)
find_program(HELP2MAN help2man REQUIRED)

install(TARGETS skiffly-server RUNTIME DESTINATION bin COMPONENT server)
install(DIRECTORY ${SKIFFLY_SHARE_OUT}/ DESTINATION share/skiffly-server/share COMPONENT server)
# Debian 12 keeps packaged units under /lib (usr-merge moves are frozen there).
install(FILES ${_in}/skiffly-server.service DESTINATION /lib/systemd/system COMPONENT server)

# The settings file lists the server's options as its --help prints them, so it follows the
# server; so does the manual page, which help2man makes from the same text.
add_custom_command(
  OUTPUT ${_out}/skiffly-server.default
  COMMAND ${CMAKE_COMMAND} -DSERVER=$<TARGET_FILE:skiffly-server>
          -DTEMPLATE=${_in}/skiffly-server.default.in -DOUT=${_out}/skiffly-server.default
          -P ${CMAKE_SOURCE_DIR}/cmake/ServerDefaults.cmake
  DEPENDS skiffly-server ${_in}/skiffly-server.default.in ${CMAKE_SOURCE_DIR}/cmake/ServerDefaults.cmake
  VERBATIM)
# help2man takes the synopsis only from a line that starts with "Usage:", and makes an OPTIONS
# section of what follows an "Options:" line.
file(GENERATE OUTPUT ${_out}/help/skiffly-server
  CONTENT "#!/bin/sh\n\"$<TARGET_FILE:skiffly-server>\" \"$@\" | sed -e '1s/^usage:/Usage:/' -e '1a Options:'\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
add_custom_command(
  OUTPUT ${_out}/skiffly-server.1
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=${SKIFFLY_SOURCE_DATE_EPOCH}
          ${HELP2MAN} --no-info --no-discard-stderr
          --version-string=${PROJECT_VERSION} --section=1
          "--name=signalling and relay server for Skiffly shares"
          --include=${_in}/skiffly-server.h2m --output=${_out}/skiffly-server.1
          ${_out}/help/skiffly-server
  DEPENDS skiffly-server ${_out}/help/skiffly-server ${_in}/skiffly-server.h2m
  VERBATIM)
skiffly_gzip(${_out}/skiffly-server.1 ${_out}/man/skiffly-server.1.gz)
skiffly_copyright(${_out}/copyright --deb libboost1.81-dev --deb nlohmann-json3-dev)
add_custom_target(skiffly_server_package_files ALL
  DEPENDS ${_out}/skiffly-server.default ${_out}/man/skiffly-server.1.gz ${_out}/copyright
          ${SKIFFLY_PACKAGE_OUT}/changelog.gz skiffly_share_page)
install(FILES ${_out}/skiffly-server.default DESTINATION /etc/default RENAME skiffly-server
        COMPONENT server)
install(FILES ${_out}/man/skiffly-server.1.gz DESTINATION share/man/man1 COMPONENT server)
install(FILES ${_out}/copyright ${SKIFFLY_PACKAGE_OUT}/changelog.gz DESTINATION ${_doc}
        COMPONENT server)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME skiffly-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "signalling and relay server for Skiffly shares
skiffly-server lets the two ends of a Skiffly share find each other: the
sender's desktop application and the recipient's browser reach it over
WebSocket, it forwards their signalling messages so that they can connect
directly, and it relays the encrypted file data when they cannot. It also
serves the recipient's share page. The files are encrypted end to end; the
server never sees their key.

This package runs the server as a systemd service under a dynamic,
unprivileged user with a read-only view of the system, listening on the
address set in /etc/default/skiffly-server (loopback as installed). Put it
behind a reverse proxy that terminates TLS to serve wss:// and https://.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${_in}/postinst ${_in}/prerm ${_in}/postrm ${_in}/conffiles)
