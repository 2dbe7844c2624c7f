# KD_FLOAT_FLAGS: the flags of mexapi/flags.txt that apply to the target compiler (a list).
# The target is 32-bit x86 when the compiler, with -m32 in the 32-bit variant, defines __i386__.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_QUIET ON)
if(KD_M32)
  set(CMAKE_REQUIRED_FLAGS -m32)
endif()
check_cxx_source_compiles("#ifndef __i386__
#error not 32-bit x86
#endif
int main() { return 0; }" KD_TARGET_X86_32)
unset(CMAKE_REQUIRED_FLAGS)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/mexapi/flags.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/mexapi/flags.txt kd_flag_lines)
set(KD_FLOAT_FLAGS)
foreach(line IN LISTS kd_flag_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^x86-32:[ \t]*(.+)$")
    if(KD_TARGET_X86_32)
      list(APPEND KD_FLOAT_FLAGS ${CMAKE_MATCH_1})
    endif()
  else()
    list(APPEND KD_FLOAT_FLAGS ${line})
  endif()
endforeach()
