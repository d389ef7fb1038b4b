# vek_split_debug(<executable target>): after each link, moves the program's debug information into
# <program>.debug beside it and leaves a debug link in its place. The program users run then carries no
# debug information (a smaller file to map and read), while debuggers and symbolizers still find it.
function(vek_split_debug target)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  add_custom_command(
    TARGET ${target}
    POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
