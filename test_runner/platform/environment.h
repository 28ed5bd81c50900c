// Environment: a snapshot of variables taken once, passed by value to the parts that read
// settings, so that every reading step is table-testable. Immutable after construction; safe to
// share between threads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_runner {

class Environment {
 public:
  Environment() = default;
  Environment(std::initializer_list<std::pair<std::string, std::string>> variables)
      : variables_(variables) {}

  // The process's environment at this moment.
  static Environment current();

  // The raw value of `name`, or nothing when it is not set. The first definition wins.
  std::optional<std::string_view> get(std::string_view name) const;

  // The value of `name` when it is set and valid UTF-8; otherwise nothing.
  std::optional<std::string_view> get_text(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace test_runner
