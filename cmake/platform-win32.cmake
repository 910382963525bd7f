# Windows: Win32, Windows Sockets 1.1 and the main window; one static executable with the
# icon and the picture as resources.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUELM_RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR}/resources)
add_custom_command(
  OUTPUT ${QUELM_RESOURCE_DIR}/quelm.ico ${QUELM_RESOURCE_DIR}/qudp.bmp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/resources/generate_resources.py ${QUELM_RESOURCE_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/resources/generate_resources.py
  COMMENT "Generating the icon and the panel picture")
add_custom_target(quelm_resources DEPENDS ${QUELM_RESOURCE_DIR}/quelm.ico ${QUELM_RESOURCE_DIR}/qudp.bmp)

enable_language(RC)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -I${QUELM_RESOURCE_DIR}")

add_library(quelm_platform STATIC
  platform/win32/win32_system.cpp
  platform/win32/win32_sockets.cpp
  platform/win32/win32_lookup.cpp
  platform/win32/win32_router.cpp
  platform/win32/win32_upnp.cpp
  platform/upnp_gateway.cpp
  platform/win32/win32_helper_thread.cpp
  platform/helper_requests.cpp)
target_include_directories(quelm_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quelm_platform PUBLIC wsock32 iphlpapi winmm user32 advapi32)

add_executable(quelmudp WIN32 shell/win32/main_window.cpp resources/quelmudp.rc)
add_dependencies(quelmudp quelm_resources)
set_source_files_properties(resources/quelmudp.rc PROPERTIES
  OBJECT_DEPENDS "${QUELM_RESOURCE_DIR}/quelm.ico;${QUELM_RESOURCE_DIR}/qudp.bmp")
target_link_libraries(quelmudp PRIVATE quelm_core quelm_platform gdi32 user32)
target_link_options(quelmudp PRIVATE -static -static-libgcc -static-libstdc++)
