# kovdelp: command line, age-based deletion and packing, end to end through
# the real program, plus the time rules in-process.
set(KOV_DBFIXTURE ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp)
kov_add_test(maint_command_line_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/maint_command_line_test.cpp ${KOV_DBFIXTURE}
  LIBS kov_maint kov_store)
kov_add_test(maint_delete_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/maint_delete_test.cpp ${KOV_DBFIXTURE}
  LIBS kov_maint kov_store)
kov_add_test(maint_pack_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/maint_pack_test.cpp ${KOV_DBFIXTURE}
  LIBS kov_maint kov_store)
target_compile_definitions(maint_pack_test PRIVATE KOV_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
