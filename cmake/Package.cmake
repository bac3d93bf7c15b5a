# The Debian packages, made by `cpack -G DEB` (scripts/package): skiffly-desktop (the desktop
# host) and skiffly-server (the signalling and relay server as a system service), one package
# per install component. Their files are listed in PackageDesktop.cmake and PackageServer.cmake.
set(SKIFFLY_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging/deb)
set(SKIFFLY_PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)
find_program(GZIP gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Compresses SOURCE into OUT (.gz) the way Debian wants documentation compressed: at the
# highest level and without a name or time stamp, so that rebuilds give the same bytes.
function(skiffly_gzip source out)
  get_filename_component(_plain ${out} NAME_WLE)
  get_filename_component(_dir ${out} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_dir}/${_plain}
    COMMAND ${GZIP} -9nf ${_dir}/${_plain}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# A package's copyright file: ours, then every third-party part built into it (see the script).
function(skiffly_copyright out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${SKIFFLY_PACKAGE_DIR}/make-copyright ${out}
            ${SKIFFLY_PACKAGE_DIR}/copyright.head ${ARGN}
    DEPENDS ${SKIFFLY_PACKAGE_DIR}/make-copyright ${SKIFFLY_PACKAGE_DIR}/copyright.head
            ${node_stamp}
    VERBATIM)
endfunction()

# Manual pages carry the date of the latest changelog entry, not the build's.
execute_process(COMMAND dpkg-parsechangelog -l ${SKIFFLY_PACKAGE_DIR}/changelog -STimestamp
                OUTPUT_VARIABLE SKIFFLY_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SKIFFLY_PACKAGE_DIR}/changelog)

# Both packages come from one source and share its changelog. A version without a Debian
# revision makes them native packages, whose changelog is changelog.gz.
file(MAKE_DIRECTORY ${SKIFFLY_PACKAGE_OUT})
skiffly_gzip(${SKIFFLY_PACKAGE_DIR}/changelog ${SKIFFLY_PACKAGE_OUT}/changelog.gz)

include(cmake/PackageDesktop.cmake)
if(TARGET skiffly-server AND SKIFFLY_PAGE)
  include(cmake/PackageServer.cmake)
  set(CPACK_COMPONENTS_ALL desktop server)
else()
  set(CPACK_COMPONENTS_ALL desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skiffly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${SKIFFLY_AUTHOR})
set(CPACK_PACKAGE_CONTACT "${SKIFFLY_AUTHOR} <support@${SKIFFLY_SERVICEDOMAIN}>")
# Installed with DESTDIR, so that the absolute destinations (/etc, /lib) land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE skiffly)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${SKIFFLY_SERVICEDOMAIN}")
# Linked libraries are found by dpkg-shlibdeps, for each package on its own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts must be executable and the conffiles list readable, whatever the checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
