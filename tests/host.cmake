# kovhost, the demo board and the install layout.
kov_add_test(host_record_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/host_record_test.cpp
  LIBS kov_host)
kov_add_test(host_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/host_test.cpp)
add_dependencies(host_test kovhost)
kov_add_test(host_telnet_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/host_telnet_test.cpp)
add_dependencies(host_telnet_test kovhost)
