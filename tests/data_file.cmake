# The buffered data-file appender and windowed reader, checked against the
# plain stdio steps of the bulletin record.
kov_add_test(store_data_file_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_data_file_test.cpp LIBS kov_store)
# kov_addp's block writes: a block cut short takes its records' entries out of the index.
kov_add_test(import_blocks_test SOURCES ${CMAKE_SOURCE_DIR}/tests/import_blocks_test.cpp LIBS kov_store)
