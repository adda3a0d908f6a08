# add_gtests(<target> SOURCES <file>... [LIBRARIES <lib>...] [DEPENDS <target>...]
#            [DEFINITIONS <def>...] LABELS <kind> [threads] [nosanitize]
#            [TIMEOUT <seconds>] [PROCESSORS <n>] [RUN_SERIAL] [HEAVY <Suite.case>...]):
# a GoogleTest binary of the calling folder, linked with the test support
# and gtest_main, whose discovered tests are named <folder>.<Suite>.<case>
# and carry the labels <folder>, <kind> and the extra ones given:
#   unit         the code linked into the test, in the test process or a fork of it
#   service      the built programs as processes, met as their users meet them
#   reliability  the same under load, faults and bad input; the log under many writers
#   threads      threaded code: also run on the ThreadSanitizer build
#   nosanitize   run on the normal build only
# DEPENDS names the programs the tests start, so that they are built first.
# HEAVY names (as Suite.case) the tests with a large
# appetite (hundreds of threads or descriptors, a sanitizer's memory for
# them), whose appetite the caller states beside them: they take the lock
# shutterd_heavy, so that no two run at once whatever the folder, and
# count as HEAVY_PROCESSORS of ctest's -j slots, so that fewer run beside
# them.
set(HEAVY_PROCESSORS 4)
include(GoogleTest)
function(add_gtests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "RUN_SERIAL" "TIMEOUT;PROCESSORS" "SOURCES;LIBRARIES;DEPENDS;DEFINITIONS;LABELS;HEAVY")
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} test_support GTest::gtest_main)
  if(arg_DEPENDS)
    add_dependencies(${target} ${arg_DEPENDS})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  set(properties)
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_PROCESSORS)
    list(APPEND properties PROCESSORS ${arg_PROCESSORS})
  endif()
  if(arg_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  # The labels are set by a file that ctest reads after the discovered
  # tests: the PROPERTIES option above cannot carry a list (it splits
  # "a;b" into two arguments).
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${folder};${arg_LABELS}\")\n"
    "endif()\n")
  if(arg_HEAVY)
    list(TRANSFORM arg_HEAVY PREPEND "${folder}.")
    file(APPEND ${file}
      "foreach(test ${arg_HEAVY})\n"
      "  list(FIND ${target}_TESTS \${test} found)\n"
      "  if(found GREATER -1)\n"
      "    set_tests_properties(\${test} PROPERTIES RESOURCE_LOCK shutterd_heavy PROCESSORS ${HEAVY_PROCESSORS})\n"
      "  endif()\n"
      "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# uses_std_regex(<file>...): the files include <regex>. With ASan and UBSan
# on, g++ 12 warns (-Wmaybe-uninitialized) from inside <regex>'s automaton,
# where the moved std::function of a state is copied: a fault of that
# warning, not of the code, hundreds of lines for each file. Only that
# warning, only for these files and only in that build is silenced.
function(uses_std_regex)
  if(SHUTTERD_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()
