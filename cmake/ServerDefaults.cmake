# Writes /etc/default/skiffly-server from its template, with the server's --help text as
# comment lines in place of @SKIFFLY_SERVER_USAGE@.
# cmake -DSERVER=<skiffly-server> -DTEMPLATE=<.in> -DOUT=<file> -P ServerDefaults.cmake
execute_process(COMMAND ${SERVER} --help OUTPUT_VARIABLE _usage RESULT_VARIABLE _status)
if(NOT _status EQUAL 0 OR _usage STREQUAL "")
  message(FATAL_ERROR "`${SERVER} --help` failed (${_status})")
endif()
string(REGEX REPLACE "\n$" "" _usage "${_usage}")
string(REPLACE "\n" "\n#   " _usage "${_usage}")
set(SKIFFLY_SERVER_USAGE "#   ${_usage}\n")
configure_file(${TEMPLATE} ${OUT} @ONLY)
