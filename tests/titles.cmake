# The titles list and the search of the main menu ([T]itles, [F]ind), end to end through the
# real door on a socketpair.
kov_add_test(titles_list_e2e_test
  SOURCES ${CMAKE_SOURCE_DIR}/tests/titles_list_e2e_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/dbfixture.cpp
  LIBS kov_store)
