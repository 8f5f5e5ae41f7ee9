# The titles list and the search of the main menu ([T]itles, [F]ind), end to end through the
# real door on a socketpair.
kov_add_test(titles_list_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/titles_list_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
kov_add_test(find_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/find_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
# The search's pass over the data file, in process.
kov_add_test(search_scan_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/search_scan_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_reader)
