# kd_add_plugin(NAME SOURCE): a MEX plug-in NAME.mexa64 (NAME.mexglx on 32-bit, NAME.mexw64 on
# Windows) with the core compiled in. Only mexFunction and mexVersion are exported (on Linux both
# under the version node MEX); everything else, the core included, stays local so that two
# plug-ins in one process never meet by name.
function(kd_add_plugin name source)
  add_library(${name} SHARED ${source} ${PROJECT_SOURCE_DIR}/mexapi/mexversion.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/mexapi
                                             ${PROJECT_SOURCE_DIR}/mexapi/gateway)
  target_link_libraries(${name} PRIVATE kdcore mx mex mat)
  set_target_properties(${name} PROPERTIES
    PREFIX "" SUFFIX ".${KD_MEX_EXT}"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    # A Windows module exports what its .def file lists, and the linker resolves every import.
    # A library nothing is imported from (libmat) is no dependency there, as with a host's own
    # linker.
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins
      LINK_DEPENDS ${PROJECT_SOURCE_DIR}/mexapi/mex.def)
    target_link_options(${name} PRIVATE ${PROJECT_SOURCE_DIR}/mexapi/mex.def)
    return()
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/mexapi/mex.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/mexapi/mex.map -Wl,--exclude-libs,ALL
    -Wl,--no-as-needed)  # libmat is linked although nothing of it is called
  if(NOT KD_SANITIZE AND NOT KD_TSAN)
    # Sanitizer runtimes are resolved from the executable, so only plain builds can insist.
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
