# The line editor and posting: the caller-input filter, and the editor's flows end to end
# through the real door.
kov_add_test(editor_input_filter_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/editor_input_filter_test.cpp
  LIBS kov_door)
kov_add_test(editor_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/editor_test.cpp
  LIBS kov_store)
kov_add_test(editor_store_line_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/editor_store_line_test.cpp
  LIBS kov_editor)
