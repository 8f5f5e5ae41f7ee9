# The line list (shared by the door's editor and kov_addp) and the import utility.
kov_add_test(line_list_test SOURCES ${CMAKE_SOURCE_DIR}/tests/line_list_test.cpp LIBS kov_line_list)
