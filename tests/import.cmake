# The line list (shared by the door's editor and kov_addp) and the import utility.
kov_add_test(line_list_test SOURCES ${CMAKE_SOURCE_DIR}/tests/line_list_test.cpp LIBS kov_base)
kov_add_test(import_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_test.cpp LIBS kov_store)
kov_add_test(import_large_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_large_test.cpp
             LIBS kov_store)
kov_add_test(import_memory_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_memory_test.cpp
             LIBS kov_import kov_store)
kov_add_test(import_names_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_names_test.cpp
             LIBS kov_import kov_store)
kov_add_test(import_reader_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_reader_test.cpp
             LIBS kov_import kov_store)
