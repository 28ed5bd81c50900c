// Real consumers of the machine-readable reports, for tests: python3's json module reads a JSON
// event stream, xmllint checks a JUnit document against the schema CI consumers validate with,
// and Debian's python3-junitparser reads the document back. Header-only, so that both the unit
// tests and the end-to-end tests can use it. Each check reports a missing tool as `skip_reason`;
// the caller then skips with GTEST_SKIP; the expect_ helpers check with every consumer that is
// installed. Any thread, but each call starts a process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace e2e {

struct ConsumerResult {
  std::string skip_reason;  // not empty: the tool is not installed, nothing was checked
  bool accepted = false;    // the tool exited with status 0
  std::string output;       // what it printed: diagnostics, or what it read
};

namespace consumers_detail {

// The Debian interpreter, where python3-junitparser is installed.
inline constexpr const char* kPython = "/usr/bin/python3";

// Each line parses as a JSON object without repeated keys; prints it back, one line each.
inline constexpr const char* kJsonLinesScript = R"(
import json, sys
def object_without_repeats(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('repeated key in %r' % keys)
    return dict(pairs)
text = open(sys.argv[1], 'rb').read().decode('utf-8')
lines = text.split('\n')
if lines[-1] != '':
    sys.exit('the stream does not end with a line feed')
for number, line in enumerate(lines[:-1], 1):
    try:
        value = json.loads(line, object_pairs_hook=object_without_repeats)
    except ValueError as error:
        sys.exit('line %d: %s: %r' % (number, error, line))
    if not isinstance(value, dict):
        sys.exit('line %d is not a JSON object' % number)
    print(json.dumps(value))
)";

// Prints the string field argv[2] of the one JSON object in the file, decoded, as UTF-8.
inline constexpr const char* kJsonFieldScript = R"(
import json, sys
value = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))[sys.argv[2]]
sys.stdout.buffer.write(value.encode('utf-8'))
)";

// Reads a JUnit document and prints what it found, one line per suite and per test case.
inline constexpr const char* kJunitScript = R"(
import sys
from junitparser import JUnitXml
for suite in JUnitXml.fromfile(sys.argv[1]):
    print('suite %s tests=%s failures=%s errors=%s skipped=%s' % (
        suite.name, suite.tests, suite.failures, suite.errors, suite.skipped))
    for case in suite:
        results = ''.join(' %s(%s%s)' % (type(r).__name__.lower(), r.type,
                                         '' if r.message is None else ', ' + ascii(r.message))
                          for r in case.result)
        print('case %s %s time=%r%s' % (ascii(case.classname), ascii(case.name), case.time, results))
        if case.system_out is not None:
            print('  out=%s' % ascii(case.system_out))
)";

// Writes the text of every test case's system-out element, as read, in UTF-8, each followed by
// a NUL byte (a case without one gives just the NUL).
inline constexpr const char* kJunitOutputsScript = R"(
import sys
from junitparser import JUnitXml
for suite in JUnitXml.fromfile(sys.argv[1]):
    for case in suite:
        sys.stdout.buffer.write((case.system_out or '').encode('utf-8') + b'\0')
)";

// The report handed to a consumer, as a file in a directory of its own that goes with it.
class TempFile {
 public:
  explicit TempFile(std::string_view text) : path_(dir_.write_file("report", text)) {}
  const std::string& path() const { return path_; }

 private:
  testing_support::ScratchDir dir_{"report_consumer"};
  std::string path_;
};

inline std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `command` through the shell; standard error joins the output.
inline ConsumerResult run_shell(const std::string& command) {
  ConsumerResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    result.output = "popen failed";
    return result;
  }
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.accepted = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

inline bool shell_succeeds(const std::string& command) {
  return run_shell(command + " >/dev/null").accepted;
}

inline std::string python_missing() {
  if (::access(kPython, X_OK) != 0) return "python3 is not installed (apt-get install python3)";
  return {};
}

// Why python3-junitparser cannot be used, or nothing.
inline std::string junitparser_missing() {
  if (std::string missing = python_missing(); !missing.empty()) return missing;
  if (!shell_succeeds(std::string(kPython) + " -c 'import junitparser'")) {
    return "python3-junitparser is not installed (apt-get install python3-junitparser)";
  }
  return {};
}

inline ConsumerResult run_python(const char* script, const std::string& arguments) {
  if (std::string missing = python_missing(); !missing.empty()) return {missing};
  return run_shell(std::string(kPython) + " -c " + shell_quoted(script) + " " + arguments);
}

}  // namespace consumers_detail

// The schema that CI consumers validate JUnit documents with. It is not part of the repository:
// the NAVO_JUNIT_SCHEMA environment variable of the test run names it, else the NAVO_JUNIT_SCHEMA
// CMake cache variable the tests were built with; empty when neither does.
inline std::string junit_schema_path() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests read their environment before starting threads
  if (const char* path = std::getenv("NAVO_JUNIT_SCHEMA"); path != nullptr && *path != '\0') {
    return path;
  }
  return NAVO_JUNIT_SCHEMA;
}

// Why documents cannot be validated against the JUnit schema here, or empty.
inline std::string junit_schema_missing() {
  if (junit_schema_path().empty()) {
    return "no JUnit schema configured: set NAVO_JUNIT_SCHEMA (CMake cache variable or "
           "environment variable) to the .xsd file CI consumers validate against";
  }
  return {};
}

// Parses every line of `stream` with python3's json module; `output` holds each object written
// back by it, one per line, or the first error.
inline ConsumerResult parse_json_lines(std::string_view stream) {
  const consumers_detail::TempFile file(stream);
  return consumers_detail::run_python(consumers_detail::kJsonLinesScript,
                                      consumers_detail::shell_quoted(file.path()));
}

// The string field `key` of the JSON object `line`, decoded by python3's json module.
inline ConsumerResult decoded_json_field(std::string_view line, std::string_view key) {
  const consumers_detail::TempFile file(line);
  return consumers_detail::run_python(
      consumers_detail::kJsonFieldScript,
      consumers_detail::shell_quoted(file.path()) + " " + consumers_detail::shell_quoted(key));
}

// Validates `document` with xmllint against the JUnit schema.
inline ConsumerResult validate_junit_schema(std::string_view document) {
  using namespace consumers_detail;
  if (std::string missing = junit_schema_missing(); !missing.empty()) return {missing};
  if (!shell_succeeds("command -v xmllint")) {
    return {"xmllint is not installed (apt-get install libxml2-utils)"};
  }
  if (::access(junit_schema_path().c_str(), R_OK) != 0) {
    return {"", false, "cannot read the JUnit schema " + junit_schema_path()};
  }
  const TempFile file(document);
  return run_shell("xmllint --noout --schema " + shell_quoted(junit_schema_path()) + " " +
                   shell_quoted(file.path()));
}

// Reads `document` with python3-junitparser; `output` says what it found (see kJunitScript).
inline ConsumerResult read_junit(std::string_view document) {
  using namespace consumers_detail;
  if (std::string missing = junitparser_missing(); !missing.empty()) return {missing};
  const TempFile file(document);
  return run_python(kJunitScript, shell_quoted(file.path()));
}

// The text of each test case's system-out element as python3-junitparser reads it from
// `document`, each followed by a NUL byte.
inline ConsumerResult junit_outputs_by_junitparser(std::string_view document) {
  using namespace consumers_detail;
  if (std::string missing = junitparser_missing(); !missing.empty()) return {missing};
  const TempFile file(document);
  return run_python(kJunitOutputsScript, shell_quoted(file.path()));
}

// The text of the first system-out element as libxml2 (xmllint) reads it from `document`.
inline ConsumerResult junit_output_by_xmllint(std::string_view document) {
  using namespace consumers_detail;
  if (!shell_succeeds("command -v xmllint")) {
    return {"xmllint is not installed (apt-get install libxml2-utils)"};
  }
  const TempFile file(document);
  ConsumerResult read =
      run_shell("xmllint --xpath 'string(//system-out)' " + shell_quoted(file.path()));
  // xmllint ends the string it prints with a line feed of its own.
  if (read.accepted && !read.output.empty() && read.output.back() == '\n') read.output.pop_back();
  return read;
}

// Expects `document` to be valid against the schema (when it is set) and read by junitparser
// (when installed) with a test case named `test`.
inline void expect_junit_accepted(std::string_view document, std::string_view test) {
  if (junit_schema_missing().empty()) {
    const ConsumerResult schema = validate_junit_schema(document);
    EXPECT_TRUE(schema.skip_reason.empty() && schema.accepted)
        << schema.skip_reason << schema.output;
  }
  const ConsumerResult read = read_junit(document);
  if (read.skip_reason.empty()) {
    EXPECT_TRUE(read.accepted) << read.output;
    EXPECT_NE(read.output.find(test), std::string::npos) << read.output;
  }
}

// Expects every line of `stream` to be read by python3's json module (when installed).
inline void expect_json_lines_accepted(std::string_view stream) {
  const ConsumerResult parsed = parse_json_lines(stream);
  if (parsed.skip_reason.empty()) {
    EXPECT_TRUE(parsed.accepted) << parsed.output;
  }
}

}  // namespace e2e
