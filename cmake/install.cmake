# Install rules: the programs, the sample board files and the manual pages.
# The programs look for kov.ctl, the display files and the database in their
# own directory, so the sample files go to share/kov/ for the sysop to copy
# into the door's directory beside the programs (see the README).
include(GNUInstallDirs)

set(KOV_INSTALL_PROGRAMS kovp kov_addp kovdelp kovhost)
set(KOV_INSTALL_MANUALS kovp.1 kov_addp.1 kovdelp.1 kovhost.1)
if(TARGET kovchk)
  list(APPEND KOV_INSTALL_PROGRAMS kovchk)
  list(APPEND KOV_INSTALL_MANUALS kovchk.1)
endif()

install(TARGETS ${KOV_INSTALL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${CMAKE_SOURCE_DIR}/demo/kov.ctl
  ${CMAKE_SOURCE_DIR}/demo/kov_no.bbs
  ${CMAKE_SOURCE_DIR}/demo/kov_no.gbs
  ${CMAKE_SOURCE_DIR}/demo/sample_bulletins.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kov)

list(TRANSFORM KOV_INSTALL_MANUALS PREPEND ${CMAKE_SOURCE_DIR}/man/)
install(FILES ${KOV_INSTALL_MANUALS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
