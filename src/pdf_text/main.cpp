// tessarine-pdf-text: prints the text layer of the PDF on standard input, page after page, in
// reading order. The application runs it as a child for each imported PDF, so that a damaged or
// hostile file can at worst end this process, never the one that holds the database. It limits
// its own memory, processor time and files, and confines itself to a few system calls, before
// it reads a byte of the document: code run through a flaw in the PDF library can open nothing,
// connect nowhere and start nothing.
//
// Exit status 0: standard output holds the text (UTF-8). Exit status 2: standard output holds
// the reason the file could not be read, one short phrase.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_text/sandbox.hpp"
#include "pdf_text/pdf_text.hpp"

namespace {

constexpr rlim_t kMaxMemory = rlim_t{1} << 30;  // 1 GiB of address space
constexpr rlim_t kMaxCpuSeconds = 30;
constexpr std::size_t kMaxInput = std::size_t{256} << 20;

void limit(int resource, rlim_t value) {
  const rlimit l{value, value};
  (void)::setrlimit(resource, &l);
}

int fail(std::string_view reason) {
  (void)std::fwrite(reason.data(), 1, reason.size(), stdout);
  std::fflush(stdout);
  return 2;
}

}  // namespace

int main() {
  limit(RLIMIT_AS, kMaxMemory);
  limit(RLIMIT_CPU, kMaxCpuSeconds);
  limit(RLIMIT_FSIZE, 0);  // it writes no file
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_NPROC, 0);
  limit(RLIMIT_NOFILE, 32);
  if (!tess::pdf_text::enter_reader_sandbox()) return fail("the PDF reader could not be confined");

  std::string data;
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0) return fail("the file could not be read");
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
    if (data.size() > kMaxInput) return fail("the file is too large");
  }
  auto text = tess::pdf_text::document_text(data);
  if (!text) return fail(text.error());
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size()) return 3;
  return std::fflush(stdout) == 0 ? 0 : 3;
}
