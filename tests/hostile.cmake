# Hostile input and crashes: fault injection at the index file's transfers,
# SIGKILL at random moments, and the repair.
#
# Test builds of the programs: each program's own objects linked again with
# tests/support/fault_env.cpp into bin/test/, under the program's own name.
# The production programs in bin/ stay as they are.
set(KOV_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/bin/test)
set(KOV_FAULT_ENV ${CMAKE_SOURCE_DIR}/tests/support/fault_env.cpp)
set(kov_fault_programs "")
foreach(prog kovp kov_addp kovdelp kovchk)
  if(TARGET ${prog})
    get_target_property(prog_sources ${prog} SOURCES)
    get_target_property(prog_dir ${prog} SOURCE_DIR)
    get_target_property(prog_libs ${prog} LINK_LIBRARIES)
    set(sources "")
    foreach(s ${prog_sources})
      if(IS_ABSOLUTE ${s})
        list(APPEND sources ${s})
      else()
        list(APPEND sources ${prog_dir}/${s})
      endif()
    endforeach()
    add_executable(${prog}_faulty ${sources} ${KOV_FAULT_ENV})
    target_link_libraries(${prog}_faulty ${prog_libs})
    set_target_properties(${prog}_faulty PROPERTIES OUTPUT_NAME ${prog}
                          RUNTIME_OUTPUT_DIRECTORY ${KOV_TEST_BIN_DIR})
    list(APPEND kov_fault_programs ${prog}_faulty)
  endif()
endforeach()

set(KOV_HOSTILE_FIXTURE ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp)
kov_add_test(fault_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fault_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(fault_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(fault_test ${kov_fault_programs})

kov_add_test(crash_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/crash_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(crash_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(crash_test ${kov_fault_programs})

kov_add_test(repair_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/repair_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(repair_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(repair_test ${kov_fault_programs})

kov_add_test(repair_saved_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/repair_saved_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(repair_saved_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(repair_saved_test ${kov_fault_programs})

kov_add_test(repair_workfile_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/repair_workfile_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(repair_workfile_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(repair_workfile_test ${kov_fault_programs})

kov_add_test(recovery_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/recovery_test.cpp ${KOV_HOSTILE_FIXTURE}
  LIBS kov_check kov_store)
target_compile_definitions(recovery_test PRIVATE KOV_TEST_BIN_DIR="${KOV_TEST_BIN_DIR}")
add_dependencies(recovery_test ${kov_fault_programs})
