# quorilan_warnings(target): the project's warning set on one target.
function(quorilan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  if(QUORILAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
