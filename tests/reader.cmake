# The reading loop, end to end through the real door (local mode on a pseudo-terminal,
# remote mode on a socketpair), on small databases built through the store.
set(KOV_READER_FIXTURE ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp)
kov_add_test(reader_navigation_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/reader_navigation_test.cpp ${KOV_READER_FIXTURE}
  LIBS kov_store)
kov_add_test(reader_kill_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/reader_kill_test.cpp ${KOV_READER_FIXTURE}
  LIBS kov_store)
kov_add_test(reader_paging_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/reader_paging_test.cpp ${KOV_READER_FIXTURE}
  LIBS kov_store)
kov_add_test(reader_screen_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/reader_screen_test.cpp ${KOV_READER_FIXTURE}
  LIBS kov_store)
