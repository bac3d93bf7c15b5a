# The Debian package of the desktop host, made by `cpack -G DEB` (scripts/package). It carries
# the executable, its desktop entry and its icons; the local server stays out of it.
set(_package_files ${CMAKE_BINARY_DIR}/package)
set(_app_icon skiffly)

# The executable once more under a component of its own, so that only the desktop's files
# (and not every target with an install rule) go into the package.
install(TARGETS skiffly RUNTIME DESTINATION bin COMPONENT desktop)

file(WRITE ${_package_files}/${SKIFFLY_IDENTIFIER}.desktop
"[Desktop Entry]
Type=Application
Name=${SKIFFLY_PRODUCTNAME}
Comment=${SKIFFLY_PACKAGEDESCRIPTION}
Exec=skiffly
Icon=${_app_icon}
Terminal=false
Categories=Network;FileTransfer;
StartupNotify=false
")
install(FILES ${_package_files}/${SKIFFLY_IDENTIFIER}.desktop
        DESTINATION share/applications COMPONENT desktop)

# Icon file -> its size directory in the hicolor theme; the double-density 128 is 256 pixels.
set(_icons "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.svg=scalable")
foreach(_entry ${_icons})
  string(REPLACE "=" ";" _pair ${_entry})
  list(GET _pair 0 _file)
  list(GET _pair 1 _size)
  set(_source ${CMAKE_SOURCE_DIR}/config/icons/${_file})
  if(EXISTS ${_source})
    get_filename_component(_extension ${_file} LAST_EXT)
    install(FILES ${_source} DESTINATION share/icons/hicolor/${_size}/apps
            RENAME ${_app_icon}${_extension} COMPONENT desktop)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${SKIFFLY_PACKAGENAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${SKIFFLY_AUTHOR})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${SKIFFLY_PACKAGEDESCRIPTION})
set(CPACK_PACKAGE_CONTACT "${SKIFFLY_AUTHOR} <support@${SKIFFLY_SERVICEDOMAIN}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL desktop)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${SKIFFLY_SERVICEDOMAIN}")
# Linked libraries are found by dpkg-shlibdeps; the list names what is loaded at run time
# (GStreamer's WebRTC plugins, the tray library) or must be there whatever the linker saw.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libssl3, libcurl4, libbrotli1, \
gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, \
gstreamer1.0-nice, libayatana-appindicator3-1 | libappindicator3-1")
# Updates are installed with administrator rights through one of these.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1, sudo")

include(CPack)
