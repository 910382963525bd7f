# Linux: POSIX files, sockets, threads, time and the game's launch, and the terminal front-end.
# system_calls.cpp holds nothing but the seam's calls: a test program that defines them itself
# links the rest of the layer from this archive with its own versions in their place.
add_library(quelm_platform STATIC
  platform/posix/posix_system.cpp
  platform/posix/posix_launch.cpp
  platform/posix/posix_sockets.cpp
  platform/posix/posix_routes.cpp
  platform/posix/posix_lookup.cpp
  platform/posix/posix_router.cpp
  platform/posix/posix_upnp.cpp
  platform/upnp_gateway.cpp
  platform/posix/posix_helper_thread.cpp
  platform/helper_requests.cpp
  platform/posix/system_calls.cpp)
target_include_directories(quelm_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
find_package(Threads REQUIRED)
# The home router's port forward: NAT-PMP by its Debian library (UPnP is asked by upnp_gateway.cpp).
target_link_libraries(quelm_platform PUBLIC Threads::Threads natpmp)

add_executable(quelmudp shell/posix/terminal.cpp)
target_link_libraries(quelmudp PRIVATE quelm_core quelm_platform)
