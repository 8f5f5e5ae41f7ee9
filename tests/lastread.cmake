# Each caller's place ("new since your last call"), end to end through kovp, kovdelp and
# kovchk; the crash while a place is written uses the test build of kovp (tests/hostile.cmake).
kov_add_test(lastread_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lastread_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
target_compile_definitions(lastread_e2e_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(lastread_e2e_test kovp_faulty)
# The last-read file's path named at what is no last-read file of its own.
kov_add_test(lastread_paths_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lastread_paths_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
add_dependencies(lastread_paths_test kovchk)
# A last-read file far longer than its table: found from its length, repaired in bounds.
kov_add_test(lastread_huge_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lastread_huge_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
add_dependencies(lastread_huge_test kovchk)
# What is new to a caller: nothing new, one's own bulletins, reading newest first, the
# bounded read keys, the older file layout and the mark of a new bulletin.
kov_add_test(new_to_caller_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/new_to_caller_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
