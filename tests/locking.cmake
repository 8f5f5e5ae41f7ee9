# Several nodes at once: the database lock and the store's sharing operations, readings
# with the database changed under them, the multi-process stress run, and kovchk.
set(KOV_LOCK_FIXTURE ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp)
kov_add_test(lock_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lock_test.cpp ${KOV_LOCK_FIXTURE}
  LIBS kov_store)
kov_add_test(lock_reading_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lock_reading_test.cpp ${KOV_LOCK_FIXTURE}
  LIBS kov_store)
kov_add_test(stress_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/stress_test.cpp ${KOV_LOCK_FIXTURE}
  LIBS kov_store)
add_dependencies(stress_test kovchk)
kov_add_test(kovchk_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/kovchk_test.cpp ${KOV_LOCK_FIXTURE}
  LIBS kov_store)
add_dependencies(kovchk_test kovchk)
# kov.ctl checked by kovchk as the door reads it; kovdelp's warning.
kov_add_test(kovchk_control_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/kovchk_control_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
add_dependencies(kovchk_control_test kovchk)
