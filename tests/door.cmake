# The door: its terminal against a scripted line, the comm and console layers, kov.ctl and
# the last-caller record in-process, and the real kovp end to end.
set(KOV_DOOR_LIBS kov_door kov_store)
kov_add_test(door_terminal_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_terminal_test.cpp
             LIBS ${KOV_DOOR_LIBS})
kov_add_test(door_stray_keys_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_stray_keys_test.cpp
             LIBS ${KOV_DOOR_LIBS})
kov_add_test(door_startup_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_startup_test.cpp
             LIBS ${KOV_DOOR_LIBS})
kov_add_test(door_comm_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_comm_test.cpp
             LIBS ${KOV_DOOR_LIBS} util)
kov_add_test(door_e2e_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_e2e_test.cpp)
kov_add_test(door_keys_stress_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_keys_stress_test.cpp)
kov_add_test(door_output_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/door_output_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
kov_add_test(door_local_usage_exit_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/door_local_usage_exit_test.cpp)
