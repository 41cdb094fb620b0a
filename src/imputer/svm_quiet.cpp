#include "src/imputer/svm_quiet.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <libsvm/svm.h>

namespace tesmo::svm {

// LIBSVM's own writes to stderr.
//
// LIBSVM sends its progress through the print hook, but one line it writes
// itself: the solver's "WARNING: reaching max number of iterations" is an
// fprintf(stderr, ...) in the library. Every use of `stderr` in libsvm.so
// reads the stream through the library's own GOT entry for the symbol, so
// pointing that one entry at a variable that holds a discarding stream
// silences LIBSVM alone: the process's stderr, file descriptor 2 and every
// other library are untouched, and the solver computes exactly what it did.
// The entry is found from the loaded library's dynamic section; when
// anything there is not as expected, nothing is changed.

#if defined(__x86_64__) && defined(__linux__)

namespace {

ssize_t discard(void*, const char*, std::size_t size) { return static_cast<ssize_t>(size); }

// The stream LIBSVM's stderr entry points at once rebound. Never closed:
// the library keeps reading it for the rest of the process.
FILE* discarded_stderr = nullptr;

struct StderrEntry {
  std::uintptr_t inside = 0;  // an address in LIBSVM's code (svm_train)
  FILE*** slot = nullptr;     // LIBSVM's GOT entry for stderr: where it finds the variable
  std::uintptr_t relro_lo = 0, relro_hi = 0;  // made read-only once the object is relocated
};

// dl_iterate_phdr's callback: stops at the object that holds `inside`, and
// sets `slot` when that object's SONAME is LIBSVM's and exactly one of its
// relocations names `stderr`: a GOT entry holding the address of the
// `stderr` we see.
int find_stderr_entry(dl_phdr_info* info, std::size_t, void* data) {
  auto& found = *static_cast<StderrEntry*>(data);
  const std::uintptr_t base = info->dlpi_addr;
  auto mapped = [&](std::uintptr_t a, std::size_t n) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      const std::uintptr_t lo = base + ph.p_vaddr;
      if (ph.p_type == PT_LOAD && a >= lo && n <= ph.p_memsz && a - lo <= ph.p_memsz - n)
        return true;
    }
    return false;
  };
  if (!mapped(found.inside, 1)) return 0;

  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      found.relro_lo = base + ph.p_vaddr;
      found.relro_hi = found.relro_lo + ph.p_memsz;
    }
  }
  if (dynamic == nullptr) return 1;

  // The loader may have turned the table addresses into absolute ones.
  auto address = [&](ElfW(Addr) v) { return mapped(v, 1) ? v : base + v; };
  std::uintptr_t strtab = 0, symtab = 0, rela = 0;
  std::size_t strsz = 0, syment = 0, relasz = 0, relaent = 0;
  ElfW(Xword) soname = 0;
  bool has_soname = false;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    const ElfW(Sxword) tag = d->d_tag;
    if (tag == DT_STRTAB) strtab = address(d->d_un.d_ptr);
    if (tag == DT_STRSZ) strsz = d->d_un.d_val;
    if (tag == DT_SYMTAB) symtab = address(d->d_un.d_ptr);
    if (tag == DT_SYMENT) syment = d->d_un.d_val;
    if (tag == DT_RELA) rela = address(d->d_un.d_ptr);
    if (tag == DT_RELASZ) relasz = d->d_un.d_val;
    if (tag == DT_RELAENT) relaent = d->d_un.d_val;
    if (tag == DT_SONAME) {
      soname = d->d_un.d_val;
      has_soname = true;
    }
  }
  if (!strtab || !strsz || !symtab || syment != sizeof(ElfW(Sym)) || !rela ||
      relaent != sizeof(ElfW(Rela)) || !mapped(strtab, strsz) || !mapped(rela, relasz))
    return 1;
  auto name_at = [&](ElfW(Xword) off) -> std::string_view {
    if (off >= strsz) return {};
    const char* p = reinterpret_cast<const char*>(strtab) + off;
    return {p, strnlen(p, strsz - off)};
  };
  // The extension's own copy of LIBSVM is libsvm-tesmo.so.3 (see CMakeLists.txt).
  const std::string_view library = has_soname ? name_at(soname) : std::string_view();
  if (!library.starts_with("libsvm.so") && !library.starts_with("libsvm-tesmo.so")) return 1;

  FILE*** slot = nullptr;
  const auto* r = reinterpret_cast<const ElfW(Rela)*>(rela);
  for (std::size_t i = 0; i < relasz / sizeof(ElfW(Rela)); ++i) {
    const std::size_t sym = ELF64_R_SYM(r[i].r_info);
    if (sym == 0) continue;
    const std::uintptr_t entry = symtab + sym * sizeof(ElfW(Sym));
    if (!mapped(entry, sizeof(ElfW(Sym)))) return 1;
    if (name_at(reinterpret_cast<const ElfW(Sym)*>(entry)->st_name) != "stderr") continue;
    const std::uintptr_t at = base + r[i].r_offset;
    if (slot != nullptr || ELF64_R_TYPE(r[i].r_info) != R_X86_64_GLOB_DAT ||
        at % alignof(FILE**) != 0 || !mapped(at, sizeof(FILE**)))
      return 1;
    slot = reinterpret_cast<FILE***>(at);
  }
  if (slot != nullptr && *slot == &stderr) found.slot = slot;
  return 1;
}

}  // namespace

// Points LIBSVM's stderr entry at a discarding stream; leaves everything as
// it was when the library's layout is not the expected one. Called once.
void discard_libsvm_stderr() {
  StderrEntry found;
  found.inside = reinterpret_cast<std::uintptr_t>(&svm_train);
  dl_iterate_phdr(&find_stderr_entry, &found);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (found.slot == nullptr || page_size <= 0) return;

  cookie_io_functions_t io{};
  io.write = &discard;
  discarded_stderr = fopencookie(nullptr, "w", io);
  if (discarded_stderr == nullptr) return;

  const auto page_mask = ~static_cast<std::uintptr_t>(page_size - 1);
  const auto at = reinterpret_cast<std::uintptr_t>(found.slot);
  void* page = reinterpret_cast<void*>(at & page_mask);
  const auto length = static_cast<std::size_t>(page_size);
  // The loader makes the whole pages of the RELRO range read-only; any
  // other page holding the entry is writable.
  const bool read_only = at >= (found.relro_lo & page_mask) && at < (found.relro_hi & page_mask);
  if (read_only && mprotect(page, length, PROT_READ | PROT_WRITE) != 0) return;
  // Trainings on other threads may read the entry meanwhile: one aligned store.
  __atomic_store_n(found.slot, &discarded_stderr, __ATOMIC_RELEASE);
  if (read_only) mprotect(page, length, PROT_READ);
}

#else

void discard_libsvm_stderr() {}

#endif

}  // namespace tesmo::svm
