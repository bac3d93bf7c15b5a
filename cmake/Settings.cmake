# Reads the profile's settings file and makes them available to the host as a generated header.
set(SKIFFLY_SETTINGS_FILE ${CMAKE_SOURCE_DIR}/config/settings.${SKIFFLY_PROFILE}.json)
if(NOT EXISTS ${SKIFFLY_SETTINGS_FILE})
  message(FATAL_ERROR "no settings for profile '${SKIFFLY_PROFILE}': ${SKIFFLY_SETTINGS_FILE}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SKIFFLY_SETTINGS_FILE})
file(READ ${SKIFFLY_SETTINGS_FILE} _settings)

foreach(key productName version identifier packageName packageDescription author serviceDomain
            signallingUrl sharePageOrigin updaterEndpoint updaterPubkey)
  string(JSON _value GET "${_settings}" ${key})
  string(TOUPPER ${key} _upper)
  set(SKIFFLY_${_upper} "${_value}")
endforeach()
# The release key can also be handed over when configuring, e.g. by the release job:
# -DSKIFFLY_UPDATER_PUBKEY_OVERRIDE=<base64 of the public-key file>.
if(SKIFFLY_UPDATER_PUBKEY_OVERRIDE)
  set(SKIFFLY_UPDATERPUBKEY "${SKIFFLY_UPDATER_PUBKEY_OVERRIDE}")
endif()
if(SKIFFLY_UPDATERPUBKEY STREQUAL "" AND SKIFFLY_PROFILE STREQUAL "release")
  message(WARNING "the release profile has no updater public key: this build refuses every update")
endif()
string(JSON _stun_count LENGTH "${_settings}" stunHosts)
set(SKIFFLY_STUN_HOSTS "")
math(EXPR _stun_last "${_stun_count} - 1")
foreach(i RANGE ${_stun_last})
  string(JSON _host GET "${_settings}" stunHosts ${i})
  string(APPEND SKIFFLY_STUN_HOSTS "\"${_host}\", ")
endforeach()

if(NOT SKIFFLY_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "settings version ${SKIFFLY_VERSION} differs from the project's ${PROJECT_VERSION}")
endif()

set(SKIFFLY_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${SKIFFLY_GENERATED_DIR}/skiffly/settings.hpp @ONLY)

# The page's permissions: service name to granted operations, compiled in as JSON text.
set(SKIFFLY_PERMISSIONS_FILE ${CMAKE_SOURCE_DIR}/config/permissions.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SKIFFLY_PERMISSIONS_FILE})
file(READ ${SKIFFLY_PERMISSIONS_FILE} SKIFFLY_PERMISSIONS_JSON)
configure_file(${CMAKE_SOURCE_DIR}/cmake/permissions.hpp.in
               ${SKIFFLY_GENERATED_DIR}/skiffly/permissions.hpp @ONLY)

# The default icon: 32 x 32 RGBA, rows top to bottom, compiled in as raw pixels.
set(SKIFFLY_ICON_RGBA ${CMAKE_SOURCE_DIR}/config/icons/32x32.rgba)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SKIFFLY_ICON_RGBA})
file(READ ${SKIFFLY_ICON_RGBA} _icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," SKIFFLY_ICON_BYTES "${_icon_hex}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/default_icon.hpp.in
               ${SKIFFLY_GENERATED_DIR}/skiffly/default_icon.hpp @ONLY)
