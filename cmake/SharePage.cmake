# Builds the recipient's share page (page/share, its own Vite config) into page/share under the
# build directory, where the local server serves it from (--share-page). Not embedded in the host.
if(SKIFFLY_PAGE)
  set(SKIFFLY_SHARE_OUT ${CMAKE_BINARY_DIR}/page/share)
  set(share_sources ${page_sources})
  list(FILTER share_sources EXCLUDE REGEX "/dist-share/")
  set(share_stamp ${CMAKE_BINARY_DIR}/page/share.stamp)
  add_custom_command(
    OUTPUT ${share_stamp}
    COMMAND ${CMAKE_COMMAND} -E env SKIFFLY_SETTINGS=${SKIFFLY_SETTINGS_FILE}
            SKIFFLY_SHARE_OUT=${SKIFFLY_SHARE_OUT} ${NPX} vite build -c vite.share.config.ts
            --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${share_stamp}
    DEPENDS ${node_stamp} ${share_sources} ${SKIFFLY_PAGE_DIR}/vite.share.config.ts
            ${SKIFFLY_PAGE_DIR}/package.json ${SKIFFLY_SETTINGS_FILE}
    WORKING_DIRECTORY ${SKIFFLY_PAGE_DIR}
    COMMENT "Building the share page")
  # Part of `all`, next to the server that serves it.
  add_custom_target(skiffly_share_page ALL DEPENDS ${share_stamp})
endif()
