# The Windows zip: the two programs, README.txt for players, the licence and the dissector, at
# the zip's top so that they land beside quelm.exe. The 32-bit build's zip is the one players
# get (it runs on every Windows from XP on); a 64-bit build's is told apart by its name.
set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_PACKAGE_FILE_NAME quelmudp-${PROJECT_VERSION}-windows)
else()
  set(CPACK_PACKAGE_FILE_NAME quelmudp-${PROJECT_VERSION}-windows-x64)
endif()

# README.txt is README.md's player's part, written at build time (cmake/player_readme.py), which
# also fails the build when README.md's version is not the project's.
include(${PROJECT_SOURCE_DIR}/cmake/markdown-python.cmake)
set(QUELM_PLAYER_README ${QUELM_PACKAGE_DIR}/README.txt)
add_custom_command(
  OUTPUT ${QUELM_PLAYER_README}
  COMMAND ${QUELM_MARKDOWN_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/player_readme.py --version ${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR}/README.md ${QUELM_PLAYER_README}
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/player_readme.py
  COMMENT "Writing README.txt for players from README.md"
  VERBATIM)
add_custom_target(quelm_player_readme ALL DEPENDS ${QUELM_PLAYER_README})
# Notepad before Windows 10 shows a file with bare line feeds as one line.
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${QUELM_PACKAGE_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

install(TARGETS quelmudp quelmctl RUNTIME DESTINATION .)
install(FILES ${QUELM_PLAYER_README} ${QUELM_PACKAGE_DIR}/LICENSE.txt
              ${PROJECT_SOURCE_DIR}/tools/wireshark/quelm.lua
        DESTINATION .)
