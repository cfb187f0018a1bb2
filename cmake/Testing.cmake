# zorvan_add_test(NAME SOURCES file... LIBS lib... [LABELS label...] [RESOURCE_LOCK lock...]
#                 [BACKEND headless|x11])
# One GoogleTest executable; each of its tests becomes a CTest test with a bounded run time.
# Tests run on the headless display backend (ZORVAN_BACKEND=headless) unless they name
# another, so a developer with DISPLAY set runs the same tests.
function(zorvan_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;BACKEND" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_BACKEND)
    set(ARG_BACKEND headless)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "ZORVAN_BACKEND=${ARG_BACKEND}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
