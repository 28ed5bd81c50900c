// The routing of the standard C++ streams into the capture: linked (the object library
// navo_stream_routing) only into suites whose tests print through std::cout, std::cerr or
// std::clog, since the streams it names are built before main in any program that has them. It
// registers itself before main; switch_on_capture installs it once. A suite that builds the
// streams without it fails to build (cmake/check_stream_routing.cmake).
#include <iostream>
#include <streambuf>
#include <string_view>

#include "test_runner/capture/capture.h"

namespace test_runner {

namespace {

// An unbuffered stream buffer over the print helpers: every insertion into std::cout, std::cerr
// or std::clog lands in the inserting thread's capture target, or else on its descriptor.
class RoutingStreambuf final : public std::streambuf {
 public:
  using Print = void (*)(std::string_view);
  explicit RoutingStreambuf(Print print) : print_(print) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    print_(std::string_view(&byte, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    print_(std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  Print print_;
};

void route_standard_streams() {
  // The streams' buffers are replaced for good. Never destroyed: the streams may be used by
  // threads that outlive main.
  static auto* const out = new RoutingStreambuf(&print_stdout);
  static auto* const err = new RoutingStreambuf(&print_stderr);
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  std::clog.rdbuf(err);
}

const bool registered = (register_stream_routing(&route_standard_streams), true);

}  // namespace

}  // namespace test_runner
