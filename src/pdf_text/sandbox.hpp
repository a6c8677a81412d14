// The PDF reader's confinement: after it the process can read its standard input, write its
// standard output and error, manage its memory and exit. Any other system call (opening a file,
// a socket, starting a program, signalling another process) ends the process at once.
#pragma once

namespace tess::pdf_text {

// Loads what the PDF library reads from disk on first use (its data folders, the time zone, the
// character-set converters), then installs the system-call filter. False when the filter could
// not be installed: the caller must then read nothing.
bool enter_reader_sandbox();

}  // namespace tess::pdf_text
