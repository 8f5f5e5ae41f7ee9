# The end-to-end harness itself, checked against ordinary shell commands.
kov_add_test(harness_test SOURCES ${CMAKE_SOURCE_DIR}/tests/harness_test.cpp LIBS kov_test_support)
