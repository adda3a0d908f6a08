# 64-bit time_t and off_t on a 32-bit system (armhf; glibc 2.34 and later):
# the programs of this project build with _TIME_BITS=64 and
# _FILE_OFFSET_BITS=64, so that the log's time stamps and day, and the
# limits, go on past 2038. On a 64-bit system both are so already and
# nothing is added.
#
# A program that links a library whose interface holds a time_t (in a
# signature or a class) must use the width that library was built with:
# shutterd_time_bits_of(<library file> <var>) sets <var> to 64 when the
# library calls glibc's 64-bit time functions (the __*64 symbols of
# GLIBC_2.34), otherwise to 32; shutterd_follow_time_bits(<library file>
# <what>) then takes the two definitions back for the targets of the
# calling folder when the library is a 32-bit time_t one (Debian bookworm's
# armhf libindi is), says so, and sets the global property
# SHUTTERD_TIME32_<what>. (Such a program's tests are left out: they link
# the test support, whose types are the 64-bit ones.)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(SHUTTERD_TIME64 ON)
  add_compile_options(-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64)
else()
  set(SHUTTERD_TIME64 OFF)
endif()

function(shutterd_time_bits_of library var)
  set(bits 32)
  if(CMAKE_NM)
    execute_process(COMMAND ${CMAKE_NM} -D --undefined-only ${library}
      OUTPUT_VARIABLE symbols ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND symbols MATCHES " U __[a-z_]*64[a-z_]*@GLIBC_2\\.34")
      set(bits 64)
    endif()
  endif()
  set(${var} ${bits} PARENT_SCOPE)
endfunction()

macro(shutterd_follow_time_bits library what)
  if(SHUTTERD_TIME64)
    shutterd_time_bits_of(${library} library_time_bits)
    if(library_time_bits EQUAL 32)
      message(STATUS "${what}: 32-bit time_t, as ${library} was built; its tests are left out")
      add_compile_options(-U_TIME_BITS -U_FILE_OFFSET_BITS)
      set_property(GLOBAL PROPERTY SHUTTERD_TIME32_${what} ON)
    endif()
  endif()
endmacro()
