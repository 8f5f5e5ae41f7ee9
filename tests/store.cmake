# The bulletin store: the index model test, byte-level layout fixtures, the
# faults (kDamaged), the bulletin record and the structural checker.
kov_add_test(store_model_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_model_test.cpp LIBS kov_store)
kov_add_test(store_layout_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_layout_test.cpp LIBS kov_store)
kov_add_test(store_fatal_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_fatal_test.cpp LIBS kov_store)
kov_add_test(store_bulletin_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_bulletin_test.cpp LIBS kov_store)
kov_add_test(store_check_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_check_test.cpp LIBS kov_store)
kov_add_test(store_repoint_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_repoint_test.cpp LIBS kov_store)
kov_add_test(store_lastread_test SOURCES ${CMAKE_SOURCE_DIR}/tests/store_lastread_test.cpp LIBS kov_store)
