#include "test_runner/backtrace/symbolizer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "test_runner/platform/threads.h"

namespace test_runner {

namespace {

// The source tree the build compiled, whose files the frames name relative to it.
#ifdef NAVO_SOURCE_ROOT
constexpr std::string_view kSourceRoot = NAVO_SOURCE_ROOT;
#else
constexpr std::string_view kSourceRoot;
#endif

// Stack of the symbolizer's thread: the demangler keeps arrays proportional to a name's length
// on the stack, and the debug information reader recurses.
constexpr std::size_t kWorkerStack = std::size_t{8} << 20;

std::string demangled(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (readable == nullptr) return name;
  std::string text(readable);
  std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): the demangler allocates with malloc
  return text;
}

// A function symbol of the executable's symbol table, at link-time addresses.
struct Symbol {
  GElf_Addr start;
  GElf_Xword size;
  const char* name;  // inside the executable's string table, which stays loaded
  bool weak;         // an alias that another definition may replace, such as clone3 of __clone3
};

// The order of the symbol table: by address and, among aliases of one address, the name a frame
// shows last (symbol_at looks from the last one back). Of aliases the strong definition is shown,
// then the first name in byte order, so that a frame is named the same in every build, whatever
// order the link gave the symbol table.
bool shown_after(const Symbol& a, const Symbol& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.weak != b.weak) return a.weak;
  return std::string_view(a.name) > std::string_view(b.name);
}

// The executable's debug information and symbol table, read once and kept. Used by the
// symbolizer's thread only: the reader is not meant to be shared between threads.
class DebugInfo {
 public:
  // Reads what it can; an unreadable executable leaves it knowing nothing.
  DebugInfo();

  std::vector<SourceFrame> frames_at(std::uintptr_t pc);

 private:
  friend int note_executable(dl_phdr_info* info, std::size_t, void* raw);

  bool in_executable(std::uintptr_t pc) const;
  void load_symbols();
  const char* symbol_at(GElf_Addr address) const;
  bool find_unit(Dwarf_Addr address, Dwarf_Die* unit);
  std::vector<SourceFrame> inline_chain(Dwarf_Die* unit, Dwarf_Addr address);

  Elf* elf_ = nullptr;
  Dwarf* dwarf_ = nullptr;
  std::uintptr_t bias_ = 0;  // run-time address minus link-time address
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> code_;  // run-time ranges [from, to)
  std::vector<Symbol> symbols_;                                  // by start address
  bool indexed_ = false;  // the units came with an address index: one missing from it has no lines
  // Answers given, by address: a failing run's backtraces share most of their frames.
  std::unordered_map<std::uintptr_t, std::vector<SourceFrame>> known_;
};

// The first object dl_iterate_phdr reports is the executable: its load bias and code segments.
int note_executable(dl_phdr_info* info, std::size_t, void* raw) {
  auto* self = static_cast<DebugInfo*>(raw);
  self->bias_ = info->dlpi_addr;
  for (std::size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t from = info->dlpi_addr + header.p_vaddr;
    self->code_.emplace_back(from, from + header.p_memsz);
  }
  return 1;
}

DebugInfo::DebugInfo() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::elf_version(EV_CURRENT) == EV_NONE) {
    ::close(fd);
    return;
  }
  elf_ = ::elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf_ == nullptr || ::elf_kind(elf_) != ELF_K_ELF) {
    ::close(fd);
    elf_ = nullptr;
    return;
  }
  // The descriptor stays open with the mapping for the rest of the process.
  ::dl_iterate_phdr(note_executable, this);
  dwarf_ = ::dwarf_begin_elf(elf_, DWARF_C_READ, nullptr);  // null when there is none
  Dwarf_Aranges* ranges = nullptr;
  std::size_t range_count = 0;
  indexed_ = dwarf_ != nullptr && ::dwarf_getaranges(dwarf_, &ranges, &range_count) == 0 &&
             range_count > 0;
  load_symbols();
}

bool DebugInfo::in_executable(std::uintptr_t pc) const {
  return elf_ != nullptr && std::any_of(code_.begin(), code_.end(), [pc](const auto& range) {
           return pc >= range.first && pc < range.second;
         });
}

void DebugInfo::load_symbols() {
  Elf_Scn* section = nullptr;
  Elf_Scn* dynamic = nullptr;
  Elf_Scn* chosen = nullptr;
  while ((section = ::elf_nextscn(elf_, section)) != nullptr) {
    GElf_Shdr header;
    if (::gelf_getshdr(section, &header) == nullptr) continue;
    if (header.sh_type == SHT_SYMTAB) chosen = section;
    if (header.sh_type == SHT_DYNSYM) dynamic = section;
  }
  if (chosen == nullptr) chosen = dynamic;
  if (chosen == nullptr) return;
  GElf_Shdr header;
  Elf_Data* data = ::elf_getdata(chosen, nullptr);
  if (::gelf_getshdr(chosen, &header) == nullptr || data == nullptr || header.sh_entsize == 0) {
    return;
  }
  const std::size_t count = header.sh_size / header.sh_entsize;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym symbol;
    if (::gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
    const int type = GELF_ST_TYPE(symbol.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF) continue;
    const char* name = ::elf_strptr(elf_, header.sh_link, symbol.st_name);
    if (name == nullptr || *name == '\0') continue;
    symbols_.push_back(
        {symbol.st_value, symbol.st_size, name, GELF_ST_BIND(symbol.st_info) == STB_WEAK});
  }
  std::sort(symbols_.begin(), symbols_.end(), shown_after);
}

const char* DebugInfo::symbol_at(GElf_Addr address) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](GElf_Addr value, const Symbol& s) { return value < s.start; });
  // Aliases share an address: the last of them in shown_after's order that covers `address`.
  while (after != symbols_.begin()) {
    --after;
    if (address < after->start + std::max<GElf_Xword>(after->size, 1)) return after->name;
    if (after->size != 0) break;
  }
  return nullptr;
}

bool DebugInfo::find_unit(Dwarf_Addr address, Dwarf_Die* unit) {
  if (::dwarf_addrdie(dwarf_, address, unit) != nullptr) return true;
  if (indexed_) return false;
  // Without an address index (some compilers emit none) every unit is asked in turn.
  Dwarf_CU* cu = nullptr;
  Dwarf_Die die;
  while (::dwarf_get_units(dwarf_, cu, &cu, nullptr, nullptr, &die, nullptr) == 0) {
    if (::dwarf_haspc(&die, address) == 1) {
      *unit = die;
      return true;
    }
  }
  return false;
}

// The demangled linkage name of a function's DIE (or of the declaration it stands for), if the
// compiler recorded one: it does not for some functions with internal linkage.
std::optional<std::string> linkage_name(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  const char* linkage =
      ::dwarf_formstring(::dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
  if (linkage == nullptr) {
    linkage = ::dwarf_formstring(::dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute));
  }
  if (linkage == nullptr) return std::nullopt;
  return demangled(linkage);
}

// The declaration a DIE stands for: the out-of-line or inlined copy followed back to the DIE it
// completes, to the end of the chain.
Dwarf_Die declaration_of(Dwarf_Die* die) {
  Dwarf_Die current = *die;
  for (int hops = 0; hops < 8; ++hops) {
    Dwarf_Attribute attribute;
    Dwarf_Attribute* link = ::dwarf_attr(&current, DW_AT_abstract_origin, &attribute);
    if (link == nullptr) link = ::dwarf_attr(&current, DW_AT_specification, &attribute);
    Dwarf_Die next;
    if (link == nullptr || ::dwarf_formref_die(link, &next) == nullptr) break;
    current = next;
  }
  return current;
}

// A function's name with the namespaces and classes around its declaration, such as
// "test_runner::(anonymous namespace)::run_test_body"; empty when it has no name.
std::string qualified_name(Dwarf_Die* die) {
  Dwarf_Die declaration = declaration_of(die);
  const char* name = ::dwarf_diename(&declaration);
  if (name == nullptr) return "";
  std::string qualified = name;
  Dwarf_Die* scopes = nullptr;
  const int count = ::dwarf_getscopes_die(&declaration, &scopes);
  for (int i = 1; i < count; ++i) {  // scopes[0] is the declaration itself
    const int tag = ::dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char* scope = ::dwarf_diename(&scopes[i]);
    qualified.insert(0, scope != nullptr          ? std::string(scope) + "::"
                        : tag == DW_TAG_namespace ? std::string("(anonymous namespace)::")
                                                  : std::string("(anonymous class)::"));
  }
  std::free(scopes);  // NOLINT(cppcoreguidelines-no-malloc): libdw allocates with malloc
  return qualified;
}

// Appends to `chain` the functions and inlined calls whose code holds `address`, among the
// descendants of `parent`, outermost first. Returns whether it found one.
bool collect_scopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& chain) {
  Dwarf_Die child;
  if (::dwarf_child(parent, &child) != 0) return false;
  do {
    switch (::dwarf_tag(&child)) {
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
      case DW_TAG_try_block:
      case DW_TAG_catch_block:
        if (::dwarf_haspc(&child, address) == 1) {
          const int tag = ::dwarf_tag(&child);
          if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            chain.push_back(child);
          }
          collect_scopes(&child, address, chain);
          return true;
        }
        break;
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        if (collect_scopes(&child, address, chain)) return true;
        break;
      default:
        break;
    }
  } while (::dwarf_siblingof(&child, &child) == 0);
  return false;
}

std::vector<SourceFrame> DebugInfo::inline_chain(Dwarf_Die* unit, Dwarf_Addr address) {
  std::vector<Dwarf_Die> chain;
  collect_scopes(unit, address, chain);
  // Where the innermost activation is; each inlined call moves it out to its call site.
  std::string file;
  unsigned line = 0;
  if (Dwarf_Line* row = ::dwarf_getsrc_die(unit, address); row != nullptr) {
    const char* path = ::dwarf_linesrc(row, nullptr, nullptr);
    if (path != nullptr) file = source_relative(path, kSourceRoot);
    int number = 0;
    if (::dwarf_lineno(row, &number) == 0 && number > 0) line = static_cast<unsigned>(number);
  }
  if (chain.empty()) return {SourceFrame{"", std::move(file), line}};
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  if (::dwarf_getsrcfiles(unit, &files, &file_count) != 0) files = nullptr;
  std::vector<SourceFrame> frames;
  for (auto scope = chain.rbegin(); scope != chain.rend(); ++scope) {
    std::optional<std::string> name = linkage_name(&*scope);
    if (!name && ::dwarf_tag(&*scope) == DW_TAG_subprogram) {
      // The code's own function: its symbol has the full name, parameters and all.
      if (const char* symbol = symbol_at(address); symbol != nullptr) name = demangled(symbol);
    }
    frames.push_back({name ? std::move(*name) : qualified_name(&*scope), file, line});
    if (::dwarf_tag(&*scope) != DW_TAG_inlined_subroutine) break;
    Dwarf_Attribute attribute;
    Dwarf_Word index = 0;
    Dwarf_Word call_line = 0;
    file.clear();
    line = 0;
    if (files != nullptr &&
        ::dwarf_formudata(::dwarf_attr(&*scope, DW_AT_call_file, &attribute), &index) == 0 &&
        index < file_count) {
      const char* path = ::dwarf_filesrc(files, index, nullptr, nullptr);
      if (path != nullptr) file = source_relative(path, kSourceRoot);
    }
    if (::dwarf_formudata(::dwarf_attr(&*scope, DW_AT_call_line, &attribute), &call_line) == 0) {
      line = static_cast<unsigned>(call_line);
    }
  }
  return frames;
}

std::vector<SourceFrame> DebugInfo::frames_at(std::uintptr_t pc) {
  if (!in_executable(pc)) return {};
  if (const auto known = known_.find(pc); known != known_.end()) return known->second;
  const Dwarf_Addr address = pc - bias_;
  std::vector<SourceFrame> frames;
  Dwarf_Die unit;
  if (dwarf_ != nullptr && find_unit(address, &unit)) frames = inline_chain(&unit, address);
  const bool named = !frames.empty() && !frames.back().function.empty();
  if (!named) {
    if (const char* name = symbol_at(address); name != nullptr) {
      if (frames.empty()) frames.emplace_back();
      frames.back().function = demangled(name);
    }
  }
  if (frames.size() == 1 && frames[0].function.empty() && frames[0].file.empty()) frames.clear();
  known_.emplace(pc, frames);
  return frames;
}

class Worker;

// The worker of this process once a start was tried (null when its thread could not start).
// Guarded by Worker::start_lock().
bool g_worker_tried = false;
Worker* g_worker = nullptr;

// The symbolizer's thread and the hand-over of one request at a time. Never destroyed: a
// failure may be reported until the process's very end.
//
// A process forked from this one (without exec) has no symbolizer thread, and the parent's
// worker may be locked there by a thread that does not exist in it: it starts a worker of its
// own on first use.
class Worker {
 public:
  // Registers the fork handlers, once.
  static void prepare_for_fork() {
    static const bool fork_handled =
        (on_fork(lock_start, unlock_start, forget_in_fork_child), true);
    (void)fork_handled;
  }

  // The running worker, started on first use; null when its thread could not start.
  static Worker* instance() {
    prepare_for_fork();
    const std::lock_guard lock(start_lock());
    if (!g_worker_tried) {
      g_worker_tried = true;
      g_worker = start();
    }
    return g_worker;
  }

  std::vector<std::vector<SourceFrame>> resolve(std::span<const std::uintptr_t> pcs) {
    const std::lock_guard turn(turn_);
    std::unique_lock lock(lock_);
    request_ = pcs;
    answered_ = false;
    has_request_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    return std::move(answer_);
  }

 private:
  static Worker* start() {
    auto* worker = new Worker;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int code = ::pthread_attr_setstacksize(&attributes, kWorkerStack);
    pthread_t thread{};
    if (code == 0) code = ::pthread_create(&thread, &attributes, serve, worker);
    ::pthread_attr_destroy(&attributes);
    if (code == 0) return worker;
    delete worker;
    return nullptr;
  }

  static void* serve(void* raw) {
    auto* worker = static_cast<Worker*>(raw);
    std::unique_lock lock(worker->lock_);
    // Read on this thread, not the asking one, so that its stack is the worker's.
    worker->debug_info_ = new DebugInfo;
    for (;;) {
      worker->changed_.wait(lock, [worker] { return worker->has_request_; });
      worker->has_request_ = false;
      worker->answer_.clear();
      for (const std::uintptr_t pc : worker->request_) {
        worker->answer_.push_back(worker->debug_info_->frames_at(pc));
      }
      worker->answered_ = true;
      worker->changed_.notify_all();
    }
  }

  static std::mutex& start_lock() {
    static auto* const lock = new std::mutex;  // never destroyed, like the worker
    return *lock;
  }
  // A start's fork (forks_to_exec) execs at once: it leaves the lock alone, whoever holds it.
  static void lock_start() {
    t_fork_took_start_lock = !forks_to_exec();
    if (t_fork_took_start_lock) start_lock().lock();
  }
  static void unlock_start() {
    if (t_fork_took_start_lock) start_lock().unlock();
  }
  static void forget_in_fork_child() {
    g_worker_tried = false;
    g_worker = nullptr;
    unlock_start();
  }
  static thread_local bool t_fork_took_start_lock;

  std::mutex turn_;  // one asking thread at a time
  std::mutex lock_;  // guards what follows
  std::condition_variable changed_;
  bool has_request_ = false;
  bool answered_ = false;
  std::span<const std::uintptr_t> request_;
  std::vector<std::vector<SourceFrame>> answer_;
  DebugInfo* debug_info_ = nullptr;  // the worker's own, kept for the process
};

thread_local bool Worker::t_fork_took_start_lock = false;

}  // namespace

void prepare_symbolizer_for_fork() { Worker::prepare_for_fork(); }

std::vector<std::vector<SourceFrame>> symbolize(std::span<const std::uintptr_t> pcs) {
  Worker* worker = Worker::instance();
  if (worker == nullptr) return std::vector<std::vector<SourceFrame>>(pcs.size());
  return worker->resolve(pcs);
}

std::string_view source_relative(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
      path[root.size()] != '/') {
    return path;
  }
  return path.substr(root.size() + 1);
}

}  // namespace test_runner
