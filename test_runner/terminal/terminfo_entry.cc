#include "test_runner/terminal/terminfo_entry.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "test_runner/terminal/terminfo_capability_names.h"

namespace test_runner {

namespace {

constexpr std::int32_t kLegacyMagic = 0432;
constexpr std::int32_t kExtendedNumberMagic = 01036;
// A value of -1 marks an absent capability, -2 a cancelled one; lower values are illegal.
constexpr std::int32_t kCancelled = -2;

// A bounds-checked little-endian cursor over the entry. Every read fails once the data ends.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t remaining() const { return bytes_.size() - at_; }

  bool take(std::size_t count, std::string_view& into) {
    if (count > remaining()) return false;
    into = bytes_.substr(at_, count);
    at_ += count;
    return true;
  }
  bool int16(std::int32_t& into) {
    std::string_view raw;
    if (!take(2, raw)) return false;
    const auto value = static_cast<std::uint16_t>(byte(raw, 0) | byte(raw, 1) << 8);
    into = static_cast<std::int16_t>(value);
    return true;
  }
  bool int32(std::int32_t& into) {
    std::string_view raw;
    if (!take(4, raw)) return false;
    const std::uint32_t value =
        byte(raw, 0) | byte(raw, 1) << 8 | byte(raw, 2) << 16 | std::uint32_t{byte(raw, 3)} << 24;
    into = static_cast<std::int32_t>(value);
    return true;
  }
  // Skips the padding byte that puts the next section on an even offset of the file.
  bool align() {
    std::string_view pad;
    return at_ % 2 == 0 || take(1, pad);
  }

 private:
  static std::uint32_t byte(std::string_view raw, std::size_t i) {
    return static_cast<unsigned char>(raw[i]);
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The NUL-terminated string at `offset` of `table`, or nothing when it runs past the table.
std::optional<std::string_view> string_at(std::string_view table, std::int32_t offset) {
  if (offset < 0 || static_cast<std::size_t>(offset) >= table.size()) return std::nullopt;
  const std::size_t end = table.find('\0', static_cast<std::size_t>(offset));
  if (end == std::string_view::npos) return std::nullopt;
  return table.substr(static_cast<std::size_t>(offset), end - static_cast<std::size_t>(offset));
}

bool legal_boolean(char value) {
  const auto signed_value = static_cast<signed char>(value);
  return signed_value == 0 || signed_value == 1 || signed_value == kCancelled;
}

// Values of one section read ahead of their names: booleans, numbers or string offsets.
struct Values {
  std::vector<bool> booleans;
  std::vector<std::int32_t> numbers;
  std::vector<std::int32_t> strings;
};

bool read_values(Reader& in, bool wide_numbers, std::int32_t boolean_count,
                 std::int32_t number_count, std::int32_t string_count, Values& values) {
  std::string_view booleans;
  if (!in.take(static_cast<std::size_t>(boolean_count), booleans) || !in.align()) return false;
  for (char value : booleans) {
    if (!legal_boolean(value)) return false;
    values.booleans.push_back(value == 1);
  }
  for (std::int32_t i = 0; i < number_count; ++i) {
    std::int32_t number = 0;
    if (!(wide_numbers ? in.int32(number) : in.int16(number)) || number < kCancelled) return false;
    values.numbers.push_back(number);
  }
  for (std::int32_t i = 0; i < string_count; ++i) {
    std::int32_t offset = 0;
    if (!in.int16(offset) || offset < kCancelled) return false;
    values.strings.push_back(offset);
  }
  return true;
}

// Stores the values under the standard names; values beyond the tables are ignored.
bool store_standard(const Values& values, std::string_view table, TerminalDescription& into) {
  for (std::size_t i = 0; i < values.booleans.size() && i < kBooleanNames.size(); ++i) {
    if (values.booleans[i]) into.booleans.emplace(kBooleanNames[i], true);
  }
  for (std::size_t i = 0; i < values.numbers.size() && i < kNumberNames.size(); ++i) {
    if (values.numbers[i] >= 0) into.numbers.emplace(kNumberNames[i], values.numbers[i]);
  }
  for (std::size_t i = 0; i < values.strings.size(); ++i) {
    if (values.strings[i] < 0) continue;
    const auto text = string_at(table, values.strings[i]);
    if (!text) return false;
    if (i < kStringNames.size()) into.strings.emplace(kStringNames[i], *text);
  }
  return true;
}

// The extended section: a header of five counts, the values, the string offsets, the name
// offsets and one table holding first the string values, then the names (booleans, numbers,
// strings). Name offsets count from the end of the last string value.
bool read_extended(Reader& in, bool wide_numbers, TerminalDescription& into) {
  std::int32_t counts[5] = {};
  for (std::int32_t& count : counts) {
    if (!in.int16(count) || count < 0) return false;
  }
  const auto [boolean_count, number_count, string_count, unused_items, table_size] = counts;
  (void)unused_items;  // the number of strings in the table; the offsets say the same
  Values values;
  if (!read_values(in, wide_numbers, boolean_count, number_count, string_count, values)) {
    return false;
  }
  std::vector<std::int32_t> name_offsets;
  for (std::int32_t i = 0; i < boolean_count + number_count + string_count; ++i) {
    std::int32_t offset = 0;
    if (!in.int16(offset) || offset < 0) return false;
    name_offsets.push_back(offset);
  }
  std::string_view table;
  if (!in.take(static_cast<std::size_t>(table_size), table)) return false;
  std::size_t names_start = 0;
  for (std::int32_t offset : values.strings) {
    if (offset < 0) continue;
    const auto text = string_at(table, offset);
    if (!text) return false;
    names_start = std::max(names_start, static_cast<std::size_t>(offset) + text->size() + 1);
  }
  const std::string_view names = table.substr(names_start);
  std::vector<std::string_view> name_texts;
  for (std::int32_t offset : name_offsets) {
    const auto name = string_at(names, offset);
    if (!name) return false;
    name_texts.push_back(*name);
  }
  std::size_t next = 0;
  for (bool value : values.booleans) {
    if (value) into.booleans.emplace(name_texts[next], true);
    ++next;
  }
  for (std::int32_t value : values.numbers) {
    if (value >= 0) into.numbers.emplace(name_texts[next], value);
    ++next;
  }
  for (std::int32_t offset : values.strings) {
    if (offset >= 0) into.strings.emplace(name_texts[next], *string_at(table, offset));
    ++next;
  }
  return true;
}

std::vector<std::string> split_names(std::string_view field) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = field.find('|', start);
    names.emplace_back(field.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) return names;
    start = bar + 1;
  }
}

}  // namespace

std::optional<TerminalDescription> parse_terminfo_entry(std::string_view bytes) {
  Reader in(bytes);
  std::int32_t header[6] = {};
  for (std::int32_t& field : header) {
    if (!in.int16(field)) return std::nullopt;
  }
  const auto [magic, names_size, boolean_count, number_count, string_count, table_size] = header;
  if (magic != kLegacyMagic && magic != kExtendedNumberMagic) return std::nullopt;
  if (names_size < 0 || boolean_count < 0 || number_count < 0 || string_count < 0 ||
      table_size < 0) {
    return std::nullopt;
  }
  const bool wide_numbers = magic == kExtendedNumberMagic;
  TerminalDescription description;
  std::string_view names;
  if (!in.take(static_cast<std::size_t>(names_size), names)) return std::nullopt;
  description.names = split_names(names.substr(0, names.find('\0')));
  Values values;
  std::string_view table;
  if (!read_values(in, wide_numbers, boolean_count, number_count, string_count, values) ||
      !in.take(static_cast<std::size_t>(table_size), table) ||
      !store_standard(values, table, description)) {
    return std::nullopt;
  }
  if (!in.align()) return description;  // ends at an odd offset: no extended section
  if (in.remaining() > 0 && !read_extended(in, wide_numbers, description)) return std::nullopt;
  return description;
}

}  // namespace test_runner
