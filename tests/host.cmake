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
kov_add_test(host_demo_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/host_demo_test.cpp)
add_dependencies(host_demo_test kovhost)
target_compile_definitions(host_demo_test PRIVATE
  KOV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KOV_BUILD_DIR="${CMAKE_BINARY_DIR}"
  KOV_CMAKE_COMMAND="${CMAKE_COMMAND}")
