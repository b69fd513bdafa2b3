# Run after the library's link: fails the build when a service the mount
# calls through a weak reference is not defined in the library, or only by
# its weak stand-in. A part of the core left out of the link would otherwise
# show only at run time, as a mount that answers "not supported".
#   cmake -DNM=<nm> -DLIB=<libjexudffs.so> -DSERVICES=<a;b;...> -P check_services.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_services: ${NM} failed on ${LIB}")
endif()
set(missing)
foreach(symbol ${SERVICES})
  if(NOT table MATCHES "[0-9a-f]+ T ${symbol}\n")
    list(APPEND missing ${symbol})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " names)
  message(FATAL_ERROR "${LIB} lacks the services of a part of the core: ${names}")
endif()
