#include "pdf_text/sandbox.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace tess::pdf_text {
namespace {

// The smallest document the library accepts; while one stays open the library keeps its global
// tables (read from its data folders) instead of building them again for the real document.
constexpr std::string_view kEmptyDocument =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

void quiet(const std::string&, void*) {}

void load_lazy_files() {
  // The empty document's warnings are nobody's business.
  poppler::set_debug_error_function(quiet, nullptr);
  static std::unique_ptr<poppler::document> held(poppler::document::load_from_raw_data(
      kEmptyDocument.data(), static_cast<int>(kEmptyDocument.size())));
  // Document dates are read in local time; the zone file is read once here.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)::localtime_r(&now, &local);
  ::tzset();
  // The library converts its UTF-16 text with iconv; the converters stay loaded while these
  // are open.
  static const iconv_t to_utf8 = ::iconv_open("UTF-8", "UTF-16BE");
  static const iconv_t from_utf8 = ::iconv_open("UTF-16BE", "UTF-8");
  (void)to_utf8;
  (void)from_utf8;
}

struct FilterFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

bool allow(scmp_filter_ctx ctx, int call) {
  return seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
}

}  // namespace

bool enter_reader_sandbox() {
  load_lazy_files();
  std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return false;
  scmp_filter_ctx f = ctx.get();
  bool ok = seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(read), 1,
                             SCMP_A0(SCMP_CMP_EQ, STDIN_FILENO, 0)) == 0;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    ok = ok && seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd), 0)) == 0;
  }
  // The C library asks for the status of standard output before its first write; only the
  // status of an open descriptor, never of a path.
  ok = ok && allow(f, SCMP_SYS(fstat)) &&
       seccomp_rule_add(f, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                        SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) == 0;
  for (int call : {SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap),
                   SCMP_SYS(madvise), SCMP_SYS(mprotect), SCMP_SYS(futex), SCMP_SYS(lseek),
                   SCMP_SYS(getrandom), SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
                   SCMP_SYS(rt_sigreturn), SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    ok = ok && allow(f, call);
  }
  if (!ok) return false;
  // Set by the library too; the filter cannot be loaded without it for an unprivileged process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return seccomp_load(f) == 0;
}

}  // namespace tess::pdf_text
