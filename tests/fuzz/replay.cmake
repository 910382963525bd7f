# tests/fuzz/replay.cmake: the fuzz harnesses without libFuzzer, replaying the saved corpora on
# every test run. Included from tests/CMakeLists.txt, with the fake platform already defined.
set(QUELM_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Both harnesses define the libFuzzer entry point; here each gets a name of its own.
foreach(harness datagram command)
  string(SUBSTRING ${harness} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${harness} 1 -1 rest)
  add_library(quelm_fuzz_harness_${harness} OBJECT ${QUELM_FUZZ_DIR}/fuzz_${harness}.cpp)
  target_compile_definitions(quelm_fuzz_harness_${harness} PRIVATE QUELM_FUZZ_ENTRY=Fuzz${first}${rest})
  target_link_libraries(quelm_fuzz_harness_${harness} PRIVATE quelm_fake_platform quelm_core)
endforeach()

# The fake platform is compiled in again here: its PlatformReceive copies an empty datagram with
# memcpy from an empty vector's null data() (length 0), which the undefined-behaviour sanitizer
# reports, and the corpus holds empty datagrams. That check is left out for this executable's
# own sources (the fake, the reader, the shared support); the harnesses, compiled as objects of
# their own, and the bridge keep it.
add_executable(quelm_fuzz_replay
  ${QUELM_FUZZ_DIR}/replay_main.cpp
  ${QUELM_FUZZ_DIR}/fuzz_support.cpp
  ${PROJECT_SOURCE_DIR}/tests/fake_platform.cpp
  $<TARGET_OBJECTS:quelm_fuzz_harness_datagram>
  $<TARGET_OBJECTS:quelm_fuzz_harness_command>)
target_include_directories(quelm_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(quelm_fuzz_replay PRIVATE QUELM_FUZZ_REPLAY)
target_compile_options(quelm_fuzz_replay PRIVATE -fexceptions -frtti)
if(QUELM_SANITIZE)
  target_compile_options(quelm_fuzz_replay PRIVATE -fno-sanitize=nonnull-attribute)
endif()
target_link_libraries(quelm_fuzz_replay PRIVATE quelm_core)

foreach(harness datagram command)
  add_test(NAME fuzz_replay.${harness}
           COMMAND quelm_fuzz_replay ${harness} ${QUELM_FUZZ_DIR}/corpus/fuzz_${harness})
  set_tests_properties(fuzz_replay.${harness} PROPERTIES TIMEOUT 300)
endforeach()
