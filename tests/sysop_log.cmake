# The sysop's log, written by every program that changes the database.
kov_add_test(sysop_log_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sysop_log_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_log kov_store)
add_dependencies(sysop_log_test kovchk)
# The log named at what is no log of its own: skipped, left as it was, the work done.
kov_add_test(sysop_log_target_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/sysop_log_target_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
