# The Debian package: `cpack -G DEB` in the build directory makes kov_<version>_<arch>.deb
# from the install rules (cmake/install.cmake), under /usr: the programs in /usr/bin, the
# manual pages in /usr/share/man/man1, and the sample kov.ctl, the display files and the
# sample import file in /usr/share/kov.  The library dependencies are read off the programs
# by dpkg-shlibdeps (from dpkg-dev), so they follow the compiler and the libraries built with.
# Before the .deb is made, cmake/deb/finish_tree.cmake gzips the manual pages and adds the
# copyright file and changelog.Debian.gz in /usr/share/doc/kov (cmake/deb/).
# .ci/package checks the contents and the metadata.
# The one version of the suite is the one the programs print (base/usage.h).
file(STRINGS ${CMAKE_SOURCE_DIR}/base/usage.h KOV_VERSION_LINE REGEX "kSuiteVersion\\[\\] = ")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" KOV_VERSION "${KOV_VERSION_LINE}")

set(CPACK_PACKAGE_NAME "kov")
set(CPACK_PACKAGE_VERSION "${KOV_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bulletin door for BBS hosts, with import, maintenance and check tools")
set(CPACK_PACKAGE_DESCRIPTION
  "A bulletin door: a BBS host starts kovp once per caller and node, and callers read the \
board's bulletins, post their own with a line editor, and kill their own.  kov_addp imports \
bulletins from a text file, kovdelp deletes old ones and packs the data file, kovchk checks \
the database and repairs it after a crash, and kovhost is a small loopback host for trying \
the door with a telnet client.")
set(CPACK_PACKAGE_CONTACT "KOV bulletin door suite <kov@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's own version rules want a digit first; ours is one.
set(CPACK_DEBIAN_PACKAGE_VERSION "${KOV_VERSION}")

# The changelog's date follows SOURCE_DATE_EPOCH when it is set, for a reproducible package.
set(KOV_CONTACT "${CPACK_PACKAGE_CONTACT}")
string(TIMESTAMP KOV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog.Debian
  @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb/finish_tree.cmake.in
  ${CMAKE_BINARY_DIR}/deb/finish_tree.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/deb/finish_tree.cmake)
include(CPack)
