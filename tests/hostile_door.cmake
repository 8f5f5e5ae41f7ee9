# The door and the utilities meeting a repair, a failing disk or a damaged file while they
# run, with the test builds of the programs (bin/test/, made in hostile.cmake).
foreach(t door_index_replaced_test door_read_fault_test door_posting_fault_test
          utility_fault_message_test)
  kov_add_test(${t}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/${t}.cpp ${KOV_HOSTILE_FIXTURE}
    LIBS kov_check kov_store)
  target_compile_definitions(${t} PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
  add_dependencies(${t} ${kov_fault_programs})
endforeach()
