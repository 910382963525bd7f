# The Debian package: the programs in /usr/bin, their manual pages, the dissector where
# Wireshark loads Lua plugins from, the player's README, and the copyright and changelog Debian
# asks of a package.
# Its dependencies are dpkg-shlibdeps' reading of the programs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(QUELM_MAINTAINER "quelmudp developers <quelmudp@example.org>" CACHE STRING
    "The Debian package's maintainer, as 'Name <address>'")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUELM_MAINTAINER})
# Not "games": Debian keeps the games of that section in /usr/games, and quelmudp is as much a
# network tool, in /usr/bin.
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Wine starts a game that is a Windows program; the dissector is for Wireshark and tshark.
# QUELM is a 32-bit Windows program, which only wine32 runs: wine alone is satisfied by wine64,
# and the game then dies at once ("it looks like wine32 is missing"). wine32 is an i386 package
# marked Multi-Arch: foreign, so the plain name is met by wine32:i386 on an amd64 system once
# the i386 architecture is added (as Debian's own wine64 recommends it); until then apt leaves
# the recommendation out and installs the rest.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine, wine32")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_PACKAGE_DESCRIPTION
    "The game QUELM knows no networking: quelmudp starts it, talks to it
through the file FDE.BIN in the current directory, and does every
network job for it over UDP port 28000: finding a server on the LAN by
broadcast, ping, joining, and the star of one server and up to 8 clients
that exchange game frames. A game that is a Windows program is started
through Wine.

quelmctl asks a running bridge what the game would ask it, and stands in
for the game. A Wireshark dissector names the bridges' datagrams.")

# The manual pages, the changelog and the README, compressed as Debian's tools compress them:
# gzip -9n, so that the same text makes the same bytes.
# quelmudp(6) gets its list of settings at build time, from the table the parser walks.
set(QUELM_DEBIAN_DOCS quelmudp.6 quelmctl.1)
configure_file(${PROJECT_SOURCE_DIR}/docs/quelmudp.6.in ${QUELM_PACKAGE_DIR}/quelmudp.6.in @ONLY)
add_custom_command(
  OUTPUT ${QUELM_PACKAGE_DIR}/quelmudp.6
  COMMAND settings_manual ${QUELM_PACKAGE_DIR}/quelmudp.6.in ${QUELM_PACKAGE_DIR}/quelmudp.6
  DEPENDS settings_manual ${QUELM_PACKAGE_DIR}/quelmudp.6.in
  VERBATIM)
configure_file(${PROJECT_SOURCE_DIR}/docs/quelmctl.1.in ${QUELM_PACKAGE_DIR}/quelmctl.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/docs/changelog ${QUELM_PACKAGE_DIR}/changelog COPYONLY)
# The player's text, the zip's README.txt with Linux line endings (cmake/player_readme.py).
include(${PROJECT_SOURCE_DIR}/cmake/markdown-python.cmake)
add_custom_command(
  OUTPUT ${QUELM_PACKAGE_DIR}/README
  COMMAND ${QUELM_MARKDOWN_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/player_readme.py --version ${PROJECT_VERSION}
          --newline lf ${PROJECT_SOURCE_DIR}/README.md ${QUELM_PACKAGE_DIR}/README
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/player_readme.py
  COMMENT "Writing README for players from README.md"
  VERBATIM)
list(APPEND QUELM_DEBIAN_DOCS changelog README)
set(compressed)
foreach(file IN LISTS QUELM_DEBIAN_DOCS)
  add_custom_command(
    OUTPUT ${QUELM_PACKAGE_DIR}/${file}.gz
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${QUELM_PACKAGE_DIR}/${file} ${QUELM_PACKAGE_DIR}/${file}.gz
    DEPENDS ${QUELM_PACKAGE_DIR}/${file}
    VERBATIM)
  list(APPEND compressed ${QUELM_PACKAGE_DIR}/${file}.gz)
endforeach()
add_custom_target(quelm_debian_docs ALL DEPENDS ${compressed})

# The machine-readable copyright, with the licence's text taken from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(FIND "${license}" "Permission is hereby granted" start)
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE ${QUELM_PACKAGE_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quelmudp

Files: *
Copyright: 2026 the quelmudp developers
License: Expat
 ${license}
")

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QUELM_LUA_PLUGINS lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(QUELM_LUA_PLUGINS lib/wireshark/plugins)
endif()

install(TARGETS quelmudp quelmctl RUNTIME DESTINATION bin)
install(FILES ${QUELM_PACKAGE_DIR}/quelmudp.6.gz DESTINATION share/man/man6)
install(FILES ${QUELM_PACKAGE_DIR}/quelmctl.1.gz DESTINATION share/man/man1)
install(FILES ${QUELM_PACKAGE_DIR}/copyright DESTINATION share/doc/quelmudp)
install(FILES ${QUELM_PACKAGE_DIR}/changelog.gz ${QUELM_PACKAGE_DIR}/README.gz DESTINATION share/doc/quelmudp)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/quelm.lua DESTINATION ${QUELM_LUA_PLUGINS})
