# quorilan_warnings(target): the project's warning set on one target.
function(quorilan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  # clang's -Wconversion also takes in -Wsign-conversion, which GCC's leaves out; the set is
  # the same under both compilers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-sign-conversion)
  endif()
  if(QUORILAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
