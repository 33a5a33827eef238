# What the checks' own tests share: run_check(<out> <passed> <command...>)
# runs the command, puts both its streams in <out> and whether it exited 0
# in <passed>, in the caller's scope.
function(run_check out passed)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out} "${text}" PARENT_SCOPE)
  if(rc EQUAL 0)
    set(${passed} TRUE PARENT_SCOPE)
  else()
    set(${passed} FALSE PARENT_SCOPE)
  endif()
endfunction()
