#include "test_runner/terminal/terminfo_params.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <vector>

namespace test_runner {

namespace {

enum class Op : std::uint8_t {
  Text,       // copy `text`
  Char,       // %c
  Format,     // %d %o %x %X %s, as `format` says
  PushParam,  // %p1..%p9, `value` the slot
  SetVar,     // %P, `value` the variable index (0..25 dynamic, 26..51 static)
  GetVar,     // %g
  Push,       // %'c' and %{n}
  Length,     // %l
  Binary,     // `symbol` one of + - * / m & | ^ = > < A O
  Unary,      // `symbol` one of ! ~
  Increment,  // %i
  If,         // %?
  Then,       // %t, `value` the instruction to go to when the condition is false
  Else,       // %e, `value` the instruction of the matching %;
  EndIf,      // %;
};

// A printf-style conversion: flags, field width, precision and the letter d, o, x, X or s.
struct FormatFields {
  bool left = false;       // '-'
  bool plus = false;       // '+'
  bool space = false;      // ' '
  bool alternate = false;  // '#'
  bool zero = false;       // a width written with a leading 0
  int width = 0;
  int precision = -1;  // none
  char conversion = 'd';
};

struct Instruction {
  Op op;
  std::string_view text;
  std::int32_t value = 0;
  char symbol = 0;
  FormatFields format{};
};

// An open %? while the string is parsed: the %t and %e that still wait for their targets.
struct OpenConditional {
  std::vector<std::size_t> pending_thens;
  std::vector<std::size_t> elses;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int32_t wrap(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The instructions of the whole string, or the message of its first fault.
  Result<std::vector<Instruction>, std::string> parse() {
    while (at_ < text_.size()) {
      const std::size_t percent = text_.find('%', at_);
      if (percent != at_) {
        const std::size_t end = percent == std::string_view::npos ? text_.size() : percent;
        program_.push_back({Op::Text, text_.substr(at_, end - at_)});
        at_ = end;
        continue;
      }
      start_ = at_;
      ++at_;
      if (auto fault = parse_escape()) return Unexpected{*fault};
    }
    // A conditional still open at the end closes there, as if the string ended with its %;.
    while (!open_.empty()) close_conditional();
    return std::move(program_);
  }

 private:
  // The message for a fault in the escape that starts at start_.
  std::optional<std::string> fault(std::string_view what) const {
    std::string message = "malformed parameterized string at byte ";
    message += std::to_string(start_);
    message += ": ";
    message += what;
    return message;
  }

  bool next(char& c) {
    if (at_ >= text_.size()) return false;
    c = text_[at_++];
    return true;
  }

  static bool starts_escape(char c) {
    constexpr std::string_view kStarts = "%cdoxXspPg'{l+-*/m&|^=><AO!~i?te;:# .0123456789";
    return kStarts.find(c) != std::string_view::npos;
  }

  // The fault of a '%' before a byte that no escape begins with. The byte is named as the
  // character of that code point, so that a byte above 0x7f still gives a message in UTF-8.
  std::optional<std::string> unknown_escape(char c) const {
    const auto byte = static_cast<unsigned char>(c);
    std::string escape = "%";
    if (byte < 0x80) {
      escape += c;
    } else {
      escape += static_cast<char>(0xc0 | (byte >> 6));
      escape += static_cast<char>(0x80 | (byte & 0x3f));
    }
    return fault("unknown %-escape " + escape);
  }

  std::optional<std::string> parse_escape() {
    // A '%' that is the last byte of the string is text: shipped entries end a string in one.
    if (at_ >= text_.size()) {
      program_.push_back({Op::Text, text_.substr(start_, 1)});
      return std::nullopt;
    }
    if (!starts_escape(text_[at_])) return unknown_escape(text_[at_]);
    char c = 0;
    next(c);
    if (std::string_view("+-*/m&|^=><AO").find(c) != std::string_view::npos) {
      program_.push_back({Op::Binary, {}, 0, c});
      return std::nullopt;
    }
    switch (c) {
      case '%':
        program_.push_back({Op::Text, text_.substr(start_, 1)});
        return std::nullopt;
      case 'c':
        program_.push_back({Op::Char});
        return std::nullopt;
      case 'p':
        if (!next(c) || c < '1' || c > '9') return fault("%p without a slot 1 to 9");
        program_.push_back({Op::PushParam, {}, c - '1'});
        return std::nullopt;
      case 'P':
      case 'g':
        return parse_variable(c);
      case '\'':
        return parse_character();
      case '{':
        return parse_constant();
      case 'l':
        program_.push_back({Op::Length});
        return std::nullopt;
      case '!':
      case '~':
        program_.push_back({Op::Unary, {}, 0, c});
        return std::nullopt;
      case 'i':
        program_.push_back({Op::Increment});
        return std::nullopt;
      case '?':
        program_.push_back({Op::If});
        open_.emplace_back();
        return std::nullopt;
      case 't':
      case 'e':
      case ';':
        return parse_conditional(c);
      default:
        --at_;
        return parse_format();
    }
  }

  std::optional<std::string> parse_variable(char kind) {
    char c = 0;
    if (!next(c)) return fault("variable name missing");
    std::int32_t index = 0;
    if (c >= 'a' && c <= 'z') {
      index = c - 'a';
    } else if (c >= 'A' && c <= 'Z') {
      index = 26 + (c - 'A');
    } else {
      return fault("variable name not a letter");
    }
    program_.push_back({kind == 'P' ? Op::SetVar : Op::GetVar, {}, index});
    return std::nullopt;
  }

  std::optional<std::string> parse_character() {
    char c = 0;
    char quote = 0;
    if (!next(c) || !next(quote) || quote != '\'') return fault("unterminated %'c'");
    program_.push_back({Op::Push, {}, static_cast<unsigned char>(c)});
    return std::nullopt;
  }

  std::optional<std::string> parse_constant() {
    std::int64_t value = 0;
    const std::size_t digits_start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) {
      value = wrap(value * 10 + (text_[at_] - '0'));
      ++at_;
    }
    char close = 0;
    if (at_ == digits_start || !next(close) || close != '}') return fault("malformed %{n}");
    program_.push_back({Op::Push, {}, static_cast<std::int32_t>(value)});
    return std::nullopt;
  }

  std::optional<std::string> parse_conditional(char c) {
    if (open_.empty()) return fault("%t, %e or %; outside a conditional");
    const std::size_t here = program_.size();
    OpenConditional& open = open_.back();
    if (c == 't') {
      program_.push_back({Op::Then});
      open.pending_thens.push_back(here);
      return std::nullopt;
    }
    if (c == 'e') {
      resolve_thens(here + 1);
      program_.push_back({Op::Else});
      open.elses.push_back(here);
    } else {
      close_conditional();
      program_.push_back({Op::EndIf});
    }
    return std::nullopt;
  }

  // A false condition continues at `target`: after the next %e, or at the %; (or the end).
  void resolve_thens(std::size_t target) {
    for (std::size_t then : open_.back().pending_thens) {
      program_[then].value = static_cast<std::int32_t>(target);
    }
    open_.back().pending_thens.clear();
  }

  // Ends the innermost conditional at the next instruction to be added.
  void close_conditional() {
    const std::size_t end = program_.size();
    resolve_thens(end);
    for (std::size_t otherwise : open_.back().elses) {
      program_[otherwise].value = static_cast<std::int32_t>(end);
    }
    open_.pop_back();
  }

  // %[[:]flags][width[.precision]][doxXs]; without ':' only '#' and ' ' can lead, since '-' and
  // '+' are operators there.
  std::optional<std::string> parse_format() {
    FormatFields fields;
    const bool colon = text_[at_] == ':';
    if (colon) ++at_;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '#') {
        fields.alternate = true;
      } else if (c == ' ') {
        fields.space = true;
      } else if (colon && c == '-') {
        fields.left = true;
      } else if (colon && c == '+') {
        fields.plus = true;
      } else {
        break;
      }
    }
    fields.zero = at_ < text_.size() && text_[at_] == '0';
    if (!read_field(fields.width)) return fault("field width above the limit");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      fields.precision = 0;
      if (!read_field(fields.precision)) return fault("precision above the limit");
    }
    if (!next(fields.conversion)) return fault("unterminated %-format");
    switch (fields.conversion) {
      case 'd':
      case 'o':
      case 'x':
      case 'X':
      case 's':
        break;
      default:
        return fault("unknown %-format");
    }
    program_.push_back({Op::Format, {}, 0, 0, fields});
    return std::nullopt;
  }

  // Reads a run of digits into `value`; false when it exceeds kMaxFieldWidth.
  bool read_field(int& value) {
    while (at_ < text_.size() && is_digit(text_[at_])) {
      value = value * 10 + (text_[at_] - '0');
      if (value > kMaxFieldWidth) return false;
      ++at_;
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t start_ = 0;  // the '%' of the escape being parsed
  std::vector<Instruction> program_;
  std::vector<OpenConditional> open_;
};

std::int32_t binary(char op, std::int32_t a, std::int32_t b) {
  const std::int64_t x = a;
  const std::int64_t y = b;
  switch (op) {
    case '+':
      return wrap(x + y);
    case '-':
      return wrap(x - y);
    case '*':
      return wrap(x * y);
    case '/':
      return y == 0 ? 0 : wrap(x / y);
    case 'm':
      return y == 0 ? 0 : wrap(x % y);
    case '&':
      return a & b;
    case '|':
      return a | b;
    case '^':
      return a ^ b;
    case '=':
      return a == b;
    case '>':
      return a > b;
    case '<':
      return a < b;
    case 'A':
      return a != 0 && b != 0;
    case 'O':
      return a != 0 || b != 0;
    default:
      assert(false && "parser admits only the operators above");
      return 0;
  }
}

// The digits of `magnitude` in base 8, 10 or 16.
std::string digits_of(std::uint64_t magnitude, char conversion) {
  const unsigned base = conversion == 'o' ? 8 : conversion == 'd' ? 10 : 16;
  const char* alphabet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), alphabet[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return digits;
}

// Appends `value` converted as printf does with `fields`; %s prints the number's decimal text.
void append_formatted(std::string& out, const FormatFields& fields, std::int32_t value) {
  std::string sign;
  std::string body;
  bool numeric = true;
  if (fields.conversion == 's') {
    numeric = false;
    body = std::to_string(value);
    if (fields.precision >= 0 && body.size() > static_cast<std::size_t>(fields.precision)) {
      body.resize(static_cast<std::size_t>(fields.precision));
    }
  } else {
    std::uint64_t magnitude = static_cast<std::uint32_t>(value);
    if (fields.conversion == 'd') {
      magnitude = static_cast<std::uint64_t>(value < 0 ? -std::int64_t{value} : value);
      sign = value < 0 ? "-" : fields.plus ? "+" : fields.space ? " " : "";
    }
    body = fields.precision == 0 && magnitude == 0 ? "" : digits_of(magnitude, fields.conversion);
    if (fields.precision > 0 && body.size() < static_cast<std::size_t>(fields.precision)) {
      body.insert(0, static_cast<std::size_t>(fields.precision) - body.size(), '0');
    }
    if (fields.alternate && fields.conversion == 'o' && (body.empty() || body[0] != '0')) {
      body.insert(0, 1, '0');
    }
    if (fields.alternate && magnitude != 0 &&
        (fields.conversion == 'x' || fields.conversion == 'X')) {
      sign = fields.conversion == 'x' ? "0x" : "0X";
    }
  }
  const std::size_t length = sign.size() + body.size();
  const std::size_t fill = static_cast<std::size_t>(fields.width) > length
                               ? static_cast<std::size_t>(fields.width) - length
                               : 0;
  if (fields.left) {
    out += sign;
    out += body;
    out.append(fill, ' ');
  } else if (fields.zero && numeric && fields.precision < 0) {
    out += sign;
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += sign;
    out += body;
  }
}

// The state of one expansion: parameters, variables (dynamic a-z, then static A-Z), the stack
// and the output so far.
class Machine {
 public:
  explicit Machine(std::span<const std::int32_t> given) {
    std::copy(given.begin(), given.end(), parameters_.begin());
  }

  // Runs `program`, following the jumps of its conditionals; returns the output, or nothing as
  // soon as the output grows beyond kMaxExpandedLength.
  std::optional<std::string> run(const std::vector<Instruction>& program) {
    for (std::size_t at = 0; at < program.size(); ++at) {
      const Instruction& step = program[at];
      const bool jump = (step.op == Op::Then && pop() == 0) || step.op == Op::Else;
      if (jump) {
        at = static_cast<std::size_t>(step.value) - 1;
      } else {
        execute(step);
        if (out_.size() > kMaxExpandedLength) return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  std::int32_t pop() {
    if (stack_.empty()) return 0;
    const std::int32_t top = stack_.back();
    stack_.pop_back();
    return top;
  }

  void execute(const Instruction& step) {
    switch (step.op) {
      case Op::Text:
        out_ += step.text;
        break;
      case Op::Char: {
        const auto byte = static_cast<unsigned char>(pop());
        out_ += static_cast<char>(byte == 0 ? 0200 : byte);
        break;
      }
      case Op::Format:
        append_formatted(out_, step.format, pop());
        break;
      case Op::PushParam:
        stack_.push_back(parameters_[static_cast<std::size_t>(step.value)]);
        break;
      case Op::SetVar:
        variables_[static_cast<std::size_t>(step.value)] = pop();
        break;
      case Op::GetVar:
        stack_.push_back(variables_[static_cast<std::size_t>(step.value)]);
        break;
      case Op::Push:
        stack_.push_back(step.value);
        break;
      case Op::Length:
        stack_.push_back(static_cast<std::int32_t>(std::to_string(pop()).size()));
        break;
      case Op::Binary: {
        const std::int32_t right = pop();
        const std::int32_t left = pop();
        stack_.push_back(binary(step.symbol, left, right));
        break;
      }
      case Op::Unary: {
        const std::int32_t operand = pop();
        stack_.push_back(step.symbol == '!' ? operand == 0 : ~operand);
        break;
      }
      case Op::Increment:
        parameters_[0] = wrap(std::int64_t{parameters_[0]} + 1);
        parameters_[1] = wrap(std::int64_t{parameters_[1]} + 1);
        break;
      case Op::If:
      case Op::Then:  // a true condition goes on with the then part
      case Op::Else:
      case Op::EndIf:
        break;
    }
  }

  std::array<std::int32_t, kParameterSlots> parameters_{};
  std::array<std::int32_t, 52> variables_{};
  std::vector<std::int32_t> stack_;
  std::string out_;
};

// The length of the delay at the start of `text` ("$<5>", "$<2.5*/>"), or 0 when none is there.
std::size_t delay_length(std::string_view text) {
  if (text.substr(0, 2) != "$<") return 0;
  std::size_t at = 2;
  std::size_t digits = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) ++digits;
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && is_digit(text[at]); ++at) ++digits;
  }
  if (digits == 0) return 0;
  while (at < text.size() && (text[at] == '*' || text[at] == '/')) ++at;
  return at < text.size() && text[at] == '>' ? at + 1 : 0;
}

}  // namespace

std::string without_delays(std::string_view expanded) {
  std::string out;
  std::size_t at = 0;
  while (at < expanded.size()) {
    const std::size_t dollar = expanded.find('$', at);
    if (dollar == std::string_view::npos) break;
    const std::size_t delay = delay_length(expanded.substr(dollar));
    out += expanded.substr(at, dollar - at + (delay == 0 ? 1 : 0));
    at = dollar + (delay == 0 ? 1 : delay);
  }
  out += expanded.substr(std::min(at, expanded.size()));
  return out;
}

Result<std::string, IoError> expand_parameterized(std::string_view capability,
                                                  std::span<const std::int32_t> parameters) {
  assert(parameters.size() <= kParameterSlots);
  auto program = Parser(capability).parse();
  if (!program) return Unexpected{IoError::custom("InvalidData", std::move(program).error())};
  auto expanded = Machine(parameters).run(*program);
  if (!expanded) {
    return Unexpected{IoError::custom("InvalidData", "parameterized string expands to more than " +
                                                         std::to_string(kMaxExpandedLength) +
                                                         " bytes")};
  }
  return std::move(*expanded);
}

}  // namespace test_runner
