# What the install and package tests share: running a step, and checking the consumer program.
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
endmacro()

# The consumer prints this, whichever way it was built. The arguments: the command that runs it.
macro(check_consumer)
  run(${ARGN})
  if(NOT out MATCHES "hello qvn web sockets")
    message(FATAL_ERROR "${ARGN}: unexpected output: ${out}")
  endif()
endmacro()

# Whether program needs libqvnwebsockets.so.<major> at run time.
macro(check_linkage program want_shared)
  run(readelf -d ${program})
  if(out MATCHES "NEEDED[^\n]*libqvnwebsockets\\.so\\.[0-9]+")
    set(shared TRUE)
  else()
    set(shared FALSE)
  endif()
  if(NOT shared STREQUAL ${want_shared})
    message(FATAL_ERROR "${program}: linked against the shared library: ${shared}, wanted ${want_shared}\n${out}")
  endif()
endmacro()
