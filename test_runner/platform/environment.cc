/*
 * Copies the process's environ array into strings the snapshot owns and answers lookups by
 * scanning that copy in order, so a later setenv does not change its answers.
 */
#include "test_runner/platform/environment.h"

#include <unistd.h>

#include <cstring>

#include "test_runner/text/utf8.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace test_runner {

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first '=' only: "A=b=c" gives "A" and "b=c".
    env.variables_.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : variables_) {
    // The view points into the snapshot and is valid only while it lives.
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Environment::get_text(std::string_view name) const {
  const auto value = get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace test_runner
