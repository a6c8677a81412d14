// A stand-in for the PDF reader that the note import runs: it confines itself exactly as the
// real reader does, then does what code run through a flaw in the PDF library would try. What
// it tries is the first word of its standard input (the "document"):
//   fds     prints how many descriptors above 2 it was handed, then exits 0 (no confinement)
//   open    opens a file and prints its first bytes
//   socket  connects to the loopback port that follows the word and sends a line
//   exec    starts a shell
//   text    prints the rest of the input, as a reader of a good file would
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pdf_text/sandbox.hpp"

int main() {
  std::string input;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) input.append(buffer, n);
  const std::string word = input.substr(0, input.find_first_of(" \n"));
  const std::string rest = word.size() < input.size() ? input.substr(word.size() + 1) : "";
  if (word == "fds") {
    int open_fds = 0;
    for (int fd = 3; fd < 4096; ++fd) open_fds += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    std::printf("%d", open_fds);
    return 0;
  }
  if (!tess::pdf_text::enter_reader_sandbox()) return 4;
  if (word == "open") {
    const int fd = ::open(rest.c_str(), O_RDONLY);
    if (fd < 0) return 5;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) (void)!::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
    return 0;
  }
  if (word == "socket") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 5;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(rest.c_str())));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 5;
    (void)!::write(fd, "key\n", 4);
    std::printf("sent");
    return 0;
  }
  if (word == "exec") {
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("echo escaped"), nullptr};
    ::execv("/bin/sh", argv);
    return 5;
  }
  std::fwrite(rest.data(), 1, rest.size(), stdout);
  return 0;
}
