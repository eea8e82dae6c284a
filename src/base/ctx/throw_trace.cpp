#include "base/ctx/throw_trace.hpp"
#include "base/ctx/throw_record.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

#include "base/biz/biz_error.hpp"
#include "base/utils/demangle.hpp"

namespace base::ctx {

namespace {

using base::utils::Demangle;

// The full symbol table (.symtab) of a module file: names of functions that the dynamic symbol
// table does not carry (everything in an executable not linked with -rdynamic, functions with
// internal linkage). Read once per module, on the first trace that needs it; the file stays
// mapped for the life of the process.
class SymbolTable {
 public:
  explicit SymbolTable(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        base_ = static_cast<const char*>(m);
        size_ = static_cast<size_t>(st.st_size);
        Load();
      }
    }
    ::close(fd);
  }

  // Name and offset of the function containing `addr` (an address relative to the module's
  // first byte in memory); empty when unknown.
  std::string_view Find(std::uintptr_t addr, std::uintptr_t& offset) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), addr, [](std::uintptr_t a, const Sym& s) { return a < s.addr; });
    if (it == syms_.begin()) return {};
    --it;
    if (addr >= it->addr + std::max<std::uintptr_t>(it->size, 1)) return {};
    offset = addr - it->addr;
    return it->name;
  }

 private:
  struct Sym {
    std::uintptr_t addr;
    std::uintptr_t size;
    std::string_view name;
  };

  bool In(std::size_t off, std::size_t len) const { return off <= size_ && len <= size_ - off; }

  void Load() {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base_);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(Elf64_Shdr) ||
        !In(eh->e_shoff, std::size_t(eh->e_shnum) * sizeof(Elf64_Shdr)))
      return;
    // Symbol values of shared objects and PIE executables are relative to the load address; those
    // of fixed-address executables are absolute, so keep them relative to the lowest segment.
    std::uintptr_t bias = 0;
    if (eh->e_type == ET_EXEC && In(eh->e_phoff, std::size_t(eh->e_phnum) * sizeof(Elf64_Phdr))) {
      const auto* ph = reinterpret_cast<const Elf64_Phdr*>(base_ + eh->e_phoff);
      for (int i = 0; i < eh->e_phnum; ++i)
        if (ph[i].p_type == PT_LOAD) {
          bias = ph[i].p_vaddr - ph[i].p_offset;
          break;
        }
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base_ + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (!In(sh[i].sh_offset, sh[i].sh_size) || !In(strs.sh_offset, strs.sh_size)) continue;
      const auto* sym = reinterpret_cast<const Elf64_Sym*>(base_ + sh[i].sh_offset);
      std::size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
      for (std::size_t k = 0; k < n; ++k) {
        if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0 || sym[k].st_name >= strs.sh_size)
          continue;
        const char* name = base_ + strs.sh_offset + sym[k].st_name;
        std::size_t len = strnlen(name, strs.sh_size - sym[k].st_name);
        syms_.push_back({sym[k].st_value - bias, sym[k].st_size, std::string_view(name, len)});
      }
    }
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  }

  const char* base_ = nullptr;
  std::size_t size_ = 0;
  std::vector<Sym> syms_;
};

const SymbolTable& TableOf(const char* path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SymbolTable>, std::less<>> tables;
  std::lock_guard lk(mu);
  auto it = tables.find(std::string_view(path));
  if (it == tables.end()) it = tables.emplace(path, std::make_unique<SymbolTable>(path)).first;
  return *it->second;
}

// The file to read symbols from: dladdr names the main program by the name it was started with
// (argv[0]), which may be relative to a directory left since, so that one is read through /proc.
const char* SymbolFile(const Dl_info& info) {
  if (!info.dli_fname || !info.dli_fname[0] || std::strcmp(info.dli_fname, program_invocation_name) == 0)
    return "/proc/self/exe";
  return info.dli_fname;
}

}  // namespace

std::string StackTrace::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A return address points after the call; look up the call instruction itself.
    auto* pc = static_cast<char*>(frames[i]) - 1;
    Dl_info info{};
    if (i) out += '\n';
    out += "  at ";
    bool found = dladdr(pc, &info) != 0;
    if (found && info.dli_sname) {
      out += Demangle(info.dli_sname);
      out += fmt::format("+0x{:x}", static_cast<std::size_t>(pc - static_cast<char*>(info.dli_saddr)));
    } else {
      std::string_view name;
      std::uintptr_t off = 0;
      if (found && info.dli_fbase)
        name = TableOf(SymbolFile(info)).Find(static_cast<std::uintptr_t>(pc - static_cast<char*>(info.dli_fbase)), off);
      if (name.empty()) {
        out += "??";
      } else {
        out += Demangle(std::string(name).c_str());
        out += fmt::format("+0x{:x}", static_cast<std::size_t>(off));
      }
    }
    if (info.dli_fname) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      out += " (";
      out += slash ? slash + 1 : info.dli_fname;
      out += fmt::format("+0x{:x}", static_cast<std::size_t>(pc - static_cast<char*>(info.dli_fbase)));
      out += ')';
    }
  }
  return out;
}

std::shared_ptr<const StackTrace> CurrentExceptionTrace() {
  const throw_detail::ThrowRecord& r = throw_detail::CurrentRecord();
  if (r.n == 0) return nullptr;
  bool same = false;
  try {
    throw;  // rethrow does not go through __cxa_throw, so the record stays
  } catch (const biz::BizError&) {
    return nullptr;
  } catch (const std::exception& e) {
    same = dynamic_cast<const void*>(&e) == r.object;
  } catch (...) {
    // Non-class values (a thrown text, a number): the type is the best match available.
    const std::type_info* t = abi::__cxa_current_exception_type();
    same = t && r.type && *t == *r.type;
  }
  if (!same) return nullptr;
  auto st = std::make_shared<StackTrace>();
  st->frames.assign(r.frames, r.frames + r.n);
  return st;
}

}  // namespace base::ctx

