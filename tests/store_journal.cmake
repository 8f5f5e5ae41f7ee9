# The index's rollback journal: changes cut short at every transfer roll back exactly.
kov_add_test(store_journal_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_journal_test.cpp LIBS kov_store)
