# --help, -h and --version of every program.
kov_add_test(usage_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/usage_test.cpp)
add_dependencies(usage_test kovhost)
