# skiffly-desktop: the executable, its desktop entry, icons, manual page and Debian documents.
set(_out ${SKIFFLY_PACKAGE_OUT}/desktop)
set(_doc share/doc/${SKIFFLY_PACKAGENAME})
set(_app_icon skiffly)
file(MAKE_DIRECTORY ${_out})

# The executable once more under a component of its own, so that only the desktop's files
# (and not every target with an install rule) go into the package.
install(TARGETS skiffly RUNTIME DESTINATION bin COMPONENT desktop)

file(WRITE ${_out}/${SKIFFLY_IDENTIFIER}.desktop
"[Desktop Entry]
Type=Application
Name=${SKIFFLY_PRODUCTNAME}
GenericName=File Sharing
Comment=Share files and folders peer to peer with a link
Exec=skiffly %F
Icon=${_app_icon}
Terminal=false
Categories=Network;FileTransfer;
Keywords=share;send;transfer;files;link;
MimeType=application/octet-stream;inode/directory;
StartupNotify=false
")
install(FILES ${_out}/${SKIFFLY_IDENTIFIER}.desktop DESTINATION share/applications
        COMPONENT desktop)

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

# What software centres show: the AppStream metainfo, its release notes from the changelog.
set(_metainfo ${_out}/${SKIFFLY_IDENTIFIER}.metainfo.xml)
add_custom_command(
  OUTPUT ${_metainfo}
  COMMAND ${Python3_EXECUTABLE} ${SKIFFLY_PACKAGE_DIR}/make-metainfo ${_metainfo}
          ${SKIFFLY_PACKAGE_DIR}/metainfo.xml.in ${SKIFFLY_PACKAGE_DIR}/changelog
          IDENTIFIER=${SKIFFLY_IDENTIFIER} PRODUCTNAME=${SKIFFLY_PRODUCTNAME}
          AUTHOR=${SKIFFLY_AUTHOR} SERVICEDOMAIN=${SKIFFLY_SERVICEDOMAIN}
  DEPENDS ${SKIFFLY_PACKAGE_DIR}/make-metainfo ${SKIFFLY_PACKAGE_DIR}/metainfo.xml.in
          ${SKIFFLY_PACKAGE_DIR}/changelog
  VERBATIM)
install(FILES ${_metainfo} DESTINATION share/metainfo COMPONENT desktop)

configure_file(${SKIFFLY_PACKAGE_DIR}/skiffly.1.in ${_out}/skiffly.1 @ONLY)
skiffly_gzip(${_out}/skiffly.1 ${_out}/man/skiffly.1.gz)
# The page embedded in the executable bundles these npm packages (the last for its font files).
skiffly_copyright(${_out}/copyright
  --npm ${SKIFFLY_PAGE_DIR}/node_modules/preact --npm ${SKIFFLY_PAGE_DIR}/node_modules/lean-qr
  --npm ${SKIFFLY_PAGE_DIR}/node_modules/@fontsource/instrument-serif
  --deb libboost1.81-dev --deb nlohmann-json3-dev)
add_custom_target(skiffly_desktop_package_files ALL
  DEPENDS ${_out}/man/skiffly.1.gz ${_out}/copyright ${SKIFFLY_PACKAGE_OUT}/changelog.gz
          ${_metainfo})
install(FILES ${_out}/man/skiffly.1.gz DESTINATION share/man/man1 COMPONENT desktop)
install(FILES ${_out}/copyright ${SKIFFLY_PACKAGE_OUT}/changelog.gz DESTINATION ${_doc}
        COMPONENT desktop)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ${SKIFFLY_PACKAGENAME})
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "${SKIFFLY_PACKAGEDESCRIPTION}
Skiffly shares files and folders directly with another person. It lives
behind an icon in the system tray: drop files or a folder into its window and
it shows a share link and a QR code. The recipient opens the link in any
modern web browser and saves the files; nothing needs to be installed on
their side.

The two ends meet through a signalling server and send the files over a
direct WebRTC data channel, or through the server's relay when no direct
connection can be made. The files are encrypted end to end with AES-GCM
under a key that exists only in the link, never on the server.

The application keeps itself up to date with signed releases.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
# What is loaded at run time (GStreamer's WebRTC plugins, the tray library) besides what
# dpkg-shlibdeps finds in the executable.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "libgtk-3-0, libwebkit2gtk-4.1-0, libssl3, libcurl4, libbrotli1, \
gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, \
gstreamer1.0-nice, libayatana-appindicator3-1 | libappindicator3-1, fonts-inter")
# Updates are installed with administrator rights through one of these.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "pkexec | policykit-1, sudo")
