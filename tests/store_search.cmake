# The halving search inside a node against the walk it replaces.
kov_add_test(store_search_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_search_test.cpp LIBS kov_store)
