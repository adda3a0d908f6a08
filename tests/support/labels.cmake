# label_discovered_tests(<target> <label>...): gives every test that
# gtest_discover_tests() finds in <target> all the labels listed. (The
# PROPERTIES option of gtest_discover_tests cannot carry a list of labels in
# this CMake: it splits "a;b" into two arguments.) The labels are set by a
# file that ctest reads after the discovered tests.
function(label_discovered_tests target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARGN}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
