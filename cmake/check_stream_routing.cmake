# Run after an executable that links the runner without the standard streams' routing is built
# (FILE, the target TARGET, NM the toolchain's nm): a program that has the streams constructs
# them through std::ios_base::Init, which every translation unit including <iostream> references.
# Such a program's tests could print through std::cout, std::cerr or std::clog, which nothing
# would route into their capture, so the build stops and the executable goes.
execute_process(COMMAND ${NM} ${FILE} RESULT_VARIABLE status OUTPUT_VARIABLE symbols
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "`${NM} ${FILE}` ended with ${status}:\n${errors}")
endif()
if(symbols MATCHES "_ZNSt8ios_base4InitC[12]Ev")
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${TARGET} has the standard C++ streams (one of its sources includes "
          "<iostream>) but does not link navo_stream_routing: what its tests print through "
          "std::cout, std::cerr or std::clog would not reach their captured output. Link "
          "navo_stream_routing, or include no <iostream>.")
endif()
