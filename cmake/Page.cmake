# Builds the page with Vite (npm ci first when the lock file changed) and compiles its files,
# Brotli-compressed, into the skiffly_assets library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/src/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(SKIFFLY_PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
set(SKIFFLY_PAGE_OUT ${CMAKE_BINARY_DIR}/page/dist)
set(assets_cpp ${SKIFFLY_GENERATED_DIR}/assets_table.cpp)

if(SKIFFLY_PAGE)
  find_program(NPM npm REQUIRED)
  find_program(NPX npx REQUIRED)
  set(node_stamp ${SKIFFLY_PAGE_DIR}/node_modules/.package-lock.json)
  add_custom_command(
    OUTPUT ${node_stamp}
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    DEPENDS ${SKIFFLY_PAGE_DIR}/package-lock.json
    WORKING_DIRECTORY ${SKIFFLY_PAGE_DIR}
    COMMENT "Installing the page's npm modules")

  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
       ${SKIFFLY_PAGE_DIR}/*.ts ${SKIFFLY_PAGE_DIR}/*.tsx ${SKIFFLY_PAGE_DIR}/*.css
       ${SKIFFLY_PAGE_DIR}/*.html ${SKIFFLY_PAGE_DIR}/*.svg)
  list(FILTER page_sources EXCLUDE REGEX "/(node_modules|dist|check|testing)/|\\.(test|check)\\.tsx?$")
  set(page_stamp ${CMAKE_BINARY_DIR}/page/dist.stamp)
  add_custom_command(
    OUTPUT ${page_stamp}
    COMMAND ${CMAKE_COMMAND} -E env SKIFFLY_SETTINGS=${SKIFFLY_SETTINGS_FILE}
            SKIFFLY_PAGE_OUT=${SKIFFLY_PAGE_OUT} ${NPX} vite build --logLevel warn
    # The script the host injects into the page, beside the page's files (see page_bridge.cpp).
    COMMAND ${CMAKE_COMMAND} -E env SKIFFLY_PAGE_OUT=${SKIFFLY_PAGE_OUT} ${NPX} vite build -c
            vite.host.config.ts --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    DEPENDS ${node_stamp} ${page_sources} ${SKIFFLY_PAGE_DIR}/vite.config.ts
            ${SKIFFLY_PAGE_DIR}/vite.host.config.ts
            ${SKIFFLY_PAGE_DIR}/package.json ${SKIFFLY_SETTINGS_FILE}
    WORKING_DIRECTORY ${SKIFFLY_PAGE_DIR}
    COMMENT "Building the page")
else()
  # Without the page build the host serves an empty document.
  set(page_stamp ${CMAKE_BINARY_DIR}/page/dist.stamp)
  file(WRITE ${SKIFFLY_PAGE_OUT}/index.html "<!doctype html><html lang=\"en\"><title>Skiffly</title></html>\n")
  file(TOUCH ${page_stamp})
endif()

add_custom_command(
  OUTPUT ${assets_cpp}
  COMMAND embed_assets ${SKIFFLY_PAGE_OUT} ${assets_cpp}
  DEPENDS embed_assets ${page_stamp}
  COMMENT "Embedding the page")
add_library(skiffly_assets STATIC ${assets_cpp})
target_include_directories(skiffly_assets PRIVATE ${CMAKE_SOURCE_DIR}/src/lib ${SKIFFLY_GENERATED_DIR})
