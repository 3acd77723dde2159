# The deployment settings as the sources see them (generated/deployment_config.h).
# A host is "host[:port]" (plain HTTP) or "https://host[:port]" (TLS); the header gives
# each host as it was set and as the base of its URLs, with the scheme.

function(br_base_url out host)
  if(host MATCHES "^https://")
    set(${out} "${host}" PARENT_SCOPE)
  else()
    set(${out} "http://${host}" PARENT_SCOPE)
  endif()
endfunction()

# Writes DIR/deployment_config.h for the three hosts given and the other settings of the
# cache (a test build of the reporter for other hosts takes a folder of its own).
function(br_deployment_header dir report stat assist)
  set(BR_REPORT_HOST "${report}")
  set(BR_STAT_HOST "${stat}")
  set(BR_ASSIST_HOST "${assist}")
  br_base_url(BR_REPORT_URL "${report}")
  br_base_url(BR_STAT_URL "${stat}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/deployment_config.h.in ${dir}/deployment_config.h @ONLY)
endfunction()
