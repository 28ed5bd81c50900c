/*
 * Sorts the arguments into option occurrences and free arguments, or returns the first error.
 * scan_arguments runs one Scanner from left to right; long_option and letter_group look names up
 * in the option table and, when a value stands in the following argument, move the shared index
 * `next_` past it. Repeated options are refused only after a complete scan, so an unknown option
 * is reported before a duplicate, wherever each stands.
 */
#include "test_runner/command_line/option_scan.h"

#include <string_view>

#include "test_runner/text/utf8.h"

namespace test_runner {

namespace {

const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& option : option_table()) {
    // The empty check keeps a text such as "--=x", whose name is empty, from matching an option
    // that has only a letter.
    if (!option.long_name.empty() && option.long_name == name) return &option;
  }
  return nullptr;
}

const OptionSpec* find_letter(std::string_view letter) {
  // Option letters are single bytes, so a character of several bytes matches none.
  if (letter.size() != 1) return nullptr;
  for (const OptionSpec& option : option_table()) {
    if (option.letter != '\0' && option.letter == letter.front()) return &option;
  }
  return nullptr;
}

Error unrecognized(std::string_view name) {
  return Error{"Unrecognized option: '" + std::string(name) + "'"};
}

Error missing_value(std::string_view name) {
  return Error{"Argument to option '" + std::string(name) + "' missing"};
}

// Scans the argument list; `next` is the index of the argument after the one being read.
class Scanner {
 public:
  explicit Scanner(std::span<const std::string> args) : args_(args) {}

  Result<ScannedArguments> run() {
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      if (arg == "--") {
        while (next_ < args_.size()) scanned_.free_arguments.push_back(args_[next_++]);
      } else if (arg.size() < 2 || arg.front() != '-') {
        scanned_.free_arguments.push_back(arg);
      } else {
        // A lone "-" has already gone to the free arguments, so arg[1] exists here.
        Step step = arg[1] == '-' ? long_option(std::string_view(arg).substr(2))
                                  : letter_group(std::string_view(arg).substr(1));
        if (!step) return Unexpected{std::move(step).error()};
      }
    }
    return std::move(scanned_);
  }

 private:
  using Step = Result<void>;

  void record(const OptionSpec& option, std::string value) {
    scanned_.occurrences[static_cast<std::size_t>(option.id)].push_back(std::move(value));
  }

  Step long_option(std::string_view text) {
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    // A name of one character is looked up as a letter: "--h" means the same as "-h".
    const OptionSpec* option = name.size() == 1 ? find_letter(name) : find_long(name);
    if (option == nullptr) return Unexpected{unrecognized(name)};
    if (!option->takes_value()) {
      if (equals != std::string_view::npos) {
        return Unexpected{Error{"Option '" + std::string(name) + "' does not take an argument"}};
      }
      record(*option, "");
    } else if (equals != std::string_view::npos) {
      // Cut at the first equals sign only: "--skip=a=b" gives "a=b".
      record(*option, std::string(text.substr(equals + 1)));
    } else {
      if (next_ == args_.size()) return Unexpected{missing_value(name)};
      // The next argument is taken whatever it looks like, even "--" or one that starts with a
      // dash.
      record(*option, args_[next_++]);
    }
    return {};
  }

  Step letter_group(std::string_view letters) {
    while (!letters.empty()) {
      std::size_t bad_length = 1;
      std::size_t length = utf8_sequence_length(letters, &bad_length);
      // At least one byte is taken each time, so that the loop always advances.
      if (length == 0) length = 1;
      const std::string_view letter = letters.substr(0, length);
      letters.remove_prefix(length);
      const OptionSpec* option = find_letter(letter);
      if (option == nullptr) return Unexpected{unrecognized(letter)};
      if (!option->takes_value()) {
        record(*option, "");
        continue;
      }
      // The rest of the group is the value: if q takes none and Z does, "-qZx" records q, then Z
      // with "x".
      if (!letters.empty()) {
        record(*option, std::string(letters));
      } else if (next_ < args_.size()) {
        record(*option, args_[next_++]);
      } else {
        return Unexpected{missing_value(letter)};
      }
      break;
    }
    return {};
  }

  std::span<const std::string> args_;
  std::size_t next_ = 0;
  ScannedArguments scanned_;
};

}  // namespace

Result<ScannedArguments> scan_arguments(std::span<const std::string> args) {
  auto scanned = Scanner(args).run();
  if (!scanned) return scanned;
  for (const OptionSpec& option : option_table()) {
    // Skip alone may be given several times; its values are kept in the order given.
    if (option.id != OptionId::Skip && scanned->values(option.id).size() > 1) {
      return Unexpected{
          Error{"Option '" + std::string(option.display_name()) + "' given more than once"}};
    }
  }
  return scanned;
}

}  // namespace test_runner
