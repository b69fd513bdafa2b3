# Volume control shim, file and volume access, block reservation and the
# parity calculator of the write engine.
foreach(f ctrl_volume_fsctl ctrl_volume tqfs_file tqfs_volume usb_manager parity_stream)
  list(APPEND JEXUA_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${f}.cpp)
endforeach()
# The parity XOR runs through isa-l's vector routine.
list(APPEND JEXUA_LIBS isal)

# Benchmark (not a test): CalcParity GB/s beside memcpy GB/s. The library's
# in-process calls stay unbound, as the benchmark never calls them; the
# kernel-interface data it refers to (a function can stay unbound, a data
# object cannot) comes from the kernel-interface library, as in the program.
set(JEXUA_TQFS_DIR ${CMAKE_CURRENT_LIST_DIR})
function(jexua_tqfs_programs)
  if(TARGET jexuseragent)
    add_executable(jexua_parity_bench ${JEXUA_TQFS_DIR}/../bench/parity_bench.cpp)
    target_link_libraries(jexua_parity_bench PRIVATE jexuseragent)
    target_link_options(jexua_parity_bench PRIVATE -Wl,--allow-shlib-undefined)
    jex_kernel_if_exports(jexua_parity_bench)
  endif()
endfunction()
cmake_language(DEFER CALL jexua_tqfs_programs)
