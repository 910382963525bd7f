# Linux: POSIX files, sockets, threads and time, and the terminal front-end.
add_library(quelm_platform STATIC
  platform/posix/posix_system.cpp
  platform/posix/posix_sockets.cpp)
target_include_directories(quelm_platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
find_package(Threads REQUIRED)
target_link_libraries(quelm_platform PUBLIC Threads::Threads)

add_executable(quelmudp shell/posix/terminal.cpp)
target_link_libraries(quelmudp PRIVATE quelm_core quelm_platform)
