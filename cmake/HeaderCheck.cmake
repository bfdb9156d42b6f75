# quorilan_header_check(target): every public header of target (under its include/) compiles on
# its own. Each gets a generated source that includes only it, compiled with target's include
# paths and the project's warnings as part of the normal build, so a header that leans on an
# include it does not make fails here rather than in the first file that happens to include it
# alone.
function(quorilan_header_check target)
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${source_dir}/include"
       "${source_dir}/include/*.h")
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" name)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n")
    list(APPEND sources "${source}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${target}_header_check OBJECT ${sources})
  target_link_libraries(${target}_header_check PRIVATE ${target})
  quorilan_warnings(${target}_header_check)
endfunction()
