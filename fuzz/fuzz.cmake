# libFuzzer targets (clang): every fuzz/<name>_fuzz.cc becomes the executable <name>_fuzz, run
# over its committed corpus fuzz/corpus/<name>/.
file(GLOB fuzz_sources CONFIGURE_DEPENDS fuzz/*_fuzz.cc)
foreach(source ${fuzz_sources})
  get_filename_component(target ${source} NAME_WE)
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE navo_test_runner navo_stream_routing)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endforeach()

# The encoders target reads the XML it produces back with libxml2, a real reader; only this
# target links it.
find_package(LibXml2 REQUIRED)
target_link_libraries(encoders_fuzz PRIVATE LibXml2::LibXml2)
