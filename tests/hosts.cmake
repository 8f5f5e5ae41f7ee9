# The door for today's hosts: text dropfiles, the caller's charset and the inactivity
# timeout, in-process against the door's own code and end to end through the real kovp.
set(KOV_HOSTS_LIBS kov_door kov_store)
kov_add_test(door_dropfile_test
             SOURCES ${CMAKE_SOURCE_DIR}/tests/door_dropfile_test.cpp
                     ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
             LIBS ${KOV_HOSTS_LIBS})
kov_add_test(door_charset_test
             SOURCES ${CMAKE_SOURCE_DIR}/tests/door_charset_test.cpp
                     ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
             LIBS ${KOV_HOSTS_LIBS})
kov_add_test(door_idle_test SOURCES ${CMAKE_SOURCE_DIR}/tests/door_idle_test.cpp
             LIBS ${KOV_HOSTS_LIBS})
