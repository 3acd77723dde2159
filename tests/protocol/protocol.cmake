# The protocol tests lay crash records out with the host library's layout code.
foreach(t protocol_cmd3_report_test protocol_cmd4_upload_test protocol_cmd5_report_test
          protocol_http_transport_test protocol_server_config_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE br_host ws2_32)
  endif()
endforeach()
