# What a player downloads, made by CPack with `--target package`: on Windows builds a zip to
# unzip beside quelm.exe (cmake/packaging-windows.cmake), on Linux a Debian package
# (cmake/packaging-debian.cmake). Both are named from the project's version.
set(CPACK_PACKAGE_NAME quelmudp)
set(CPACK_PACKAGE_VENDOR "the quelmudp developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network bridge of the game QUELM over UDP")
set(CPACK_STRIP_FILES ON)
# Neither a zip's nor a package's directories should depend on the packer's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(QUELM_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging-debian.cmake)
endif()
include(CPack)
