# Power cuts: the real programs run once with a call recorder preloaded;
# crash images cut from each recorded run are checked and repaired.
add_library(kov_powercut_recorder SHARED ${CMAKE_CURRENT_SOURCE_DIR}/powercut/recorder.c)
target_link_libraries(kov_powercut_recorder dl)
set_target_properties(kov_powercut_recorder PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
if(KOV_SANITIZE)
  # Preloaded ahead of the sanitizer runtime, like the clock shim: not instrumented.
  target_compile_options(kov_powercut_recorder PRIVATE -fno-sanitize=all)
  target_link_options(kov_powercut_recorder PRIVATE -fno-sanitize=all)
endif()

kov_add_test(powercut_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/powercut/powercut_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/powercut/replay.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/dbfixture.cpp
  LIBS kov_store)
target_compile_definitions(powercut_test PRIVATE
  KOV_POWERCUT_RECORDER="$<TARGET_FILE:kov_powercut_recorder>")
add_dependencies(powercut_test kov_powercut_recorder kovchk)

# The disk model of the crash images on hand-made logs.
kov_add_test(powercut_replay_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/powercut/replay_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/powercut/replay.cpp)

# The whole sweep on demand, with its summary table:
#   cmake --build build --target powercut            (1000 images per case)
#   POWERCUT_IMAGES=N build/bin/powercut_test         (N per case)
set(KOV_POWERCUT_IMAGES 1000 CACHE STRING "Images per case for the powercut target")
add_custom_target(powercut
  COMMAND ${CMAKE_COMMAND} -E env POWERCUT_IMAGES=${KOV_POWERCUT_IMAGES} $<TARGET_FILE:powercut_test>
  DEPENDS powercut_test
  USES_TERMINAL)
