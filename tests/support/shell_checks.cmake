# add_shell_checks(<group> CHECKS <name>... [RESOURCE_LOCK <lock>]): one
# test <group>.<name> for each script check-<name>.sh in the calling folder,
# run as `bash check-<name>.sh BUILD_DIR SOURCE_DIR` on the normal build
# only (labels <group>, check and nosanitize). Exit status 77 is a skip; two
# minutes at most; tests sharing a lock run one at a time.
function(add_shell_checks group)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCE_LOCK" "CHECKS")
  foreach(check ${arg_CHECKS})
    add_test(NAME ${group}.${check}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check-${check}.sh
              ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
    set_tests_properties(${group}.${check} PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 120
      LABELS "${group};check;nosanitize")
    if(arg_RESOURCE_LOCK)
      set_tests_properties(${group}.${check} PROPERTIES RESOURCE_LOCK ${arg_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()
