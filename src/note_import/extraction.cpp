// The text of an imported document, by the kind its extension names: text and Markdown as they
// are, RTF reduced, the text layer of a PDF (read by a child process) and the narrative of a
// C-CDA document.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

#include "lib/user_files.hpp"
#include "note_import/internal.hpp"
#include "note_import/note_import.hpp"
#include "sessions/sessions.hpp"
#include "util/fd.hpp"
#include "util/rtf.hpp"
#include "util/spawn.hpp"
#include "util/trim.hpp"
#include "util/utf8.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using note_import_detail::kEmDash;
using note_import_detail::split_lines;
using note_import_detail::word_count;

constexpr std::string_view kEmpty = "The file appears to be empty after extraction.";
constexpr std::string_view kNoPdfText =
    "This PDF contains no selectable text \xE2\x80\x94 it's a scan, or was printed to PDF as "
    "graphics (Windows' \"Microsoft Print to PDF\" does this). Export the note as a text PDF, .txt, or .rtf "
    "from the source app instead.";
constexpr std::string_view kPdfFailure =
    "Could not extract text from the PDF ({}). Scanned/image-only PDFs aren't supported "
    "\xE2\x80\x94 "
    "export a text PDF or use the EHR's text export.";

// A note is a few pages; a PDF with embedded fonts and images some megabytes.
constexpr std::uint64_t kMaxTextBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kMaxPdfBytes = std::uint64_t{64} << 20;
constexpr std::size_t kMaxPdfText = std::size_t{16} << 20;
constexpr std::chrono::seconds kPdfTimeLimit{30};

std::string unsupported(std::string_view extension) {
  return fmt::format("Unsupported file type '.{}'. Supported: .txt, .md, .rtf, .pdf, .xml (C-CDA)",
                     extension);
}

// The extension after the name's last ".", lower case; empty without one.
std::string name_extension(std::string_view path) {
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ImportRules rules_for(const std::array<std::string_view, 1>& extension, std::uint64_t cap,
                      std::string_view unsupported_text) {
  return ImportRules{.extensions = extension,
                     .max_bytes = cap,
                     .what = "an imported note",
                     .unsupported = unsupported_text,
                     .failure = "Could not read the file: {}"};
}

std::expected<std::string, std::string> read_text(const Folders& own, std::string_view path,
                                                  std::string_view extension) {
  const std::array<std::string_view, 1> kinds = {extension};
  const std::string refusal = unsupported(extension);
  auto text = read_user_text(own, path, rules_for(kinds, kMaxTextBytes, refusal));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        std::string("Could not read the file: the file is not valid UTF-8 text"));
  }
  return text;
}

std::string kept_rtf_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!is_rtf_content_line(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// Where the helper program lies: beside the running executable.
std::filesystem::path pdf_helper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(kPdfTextHelper);
  return self.parent_path() / kPdfTextHelper;
}

// A child started for one PDF; killed and reaped when it goes out of scope unfinished.
class PdfChild {
 public:
  PdfChild() = default;
  PdfChild(const PdfChild&) = delete;
  PdfChild& operator=(const PdfChild&) = delete;
  ~PdfChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  std::expected<void, std::string> start(const std::filesystem::path& program, int input_fd,
                                         int output_fd) {
    // No environment and nothing but the document in and the text out.
    SpawnRequest request;
    request.program = program;
    request.stdio = {input_fd, output_fd, -1};
    auto pid = spawn_contained(request);
    if (!pid) {
      return std::unexpected(fmt::format("the PDF reader could not be started: {}",
                                         std::generic_category().message(pid.error())));
    }
    pid_ = *pid;
    return {};
  }
  // The exit status, or -1 when it ended by a signal; nullopt when `woken` became readable (a
  // stop) or the deadline passed first, the child still running (it goes with this object).
  std::optional<int> wait(int woken, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (done < 0 && errno != EINTR) {
        pid_ = -1;  // not ours to wait for any more
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd p{woken, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return std::nullopt;
    }
  }

 private:
  pid_t pid_ = -1;
};

// The entity loader for every C-CDA document: nothing outside the document is ever read.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) {
  return nullptr;
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

std::string local_name(const xmlChar* name) {
  std::string_view n = name ? reinterpret_cast<const char*>(name) : "";
  const std::size_t colon = n.find(':');
  if (colon != std::string_view::npos) n = n.substr(colon + 1);
  return std::string(n);
}

constexpr std::string_view kNotXml = "Not a valid XML document: {}";
// Bounds on the work of one document, well inside what the XML reader itself takes (it stops
// at 256 levels of nesting and at text runs of 10 MB with a message of its own) and far beyond
// any clinical document: a C-CDA element has a handful of attributes.
constexpr std::size_t kMaxXmlAttributes = 256;
constexpr int kMaxXmlDepth = 200;
constexpr std::size_t kMaxXmlTag = std::size_t{64} << 10;
constexpr std::size_t kMaxXmlTextRun = std::size_t{8} << 20;

// Checks the markup of `xml` against the bounds above in one pass over its bytes, before the
// XML reader sees it: the reader compares each attribute of an element with every other, so an
// element with 100,000 attributes would hold it for a minute. Markup it cannot follow it leaves
// to the reader, which refuses malformed documents anyway. The refusal names the line.
std::expected<void, std::string> check_xml_bounds(std::string_view xml) {
  std::size_t line = 1;
  int depth = 0;
  std::size_t text_run = 0;
  const auto refuse = [&](std::string_view what) {
    return std::unexpected(fmt::format(kNotXml, fmt::format(fmt::runtime(what), line)));
  };
  // Skips to just behind `end`, counting lines; false when the document ends first.
  std::size_t i = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t found = xml.find(end, i);
    const std::size_t stop = found == std::string_view::npos ? xml.size() : found + end.size();
    line += static_cast<std::size_t>(std::count(xml.begin() + static_cast<std::ptrdiff_t>(i),
                                                xml.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
    i = stop;
    return found != std::string_view::npos;
  };
  while (i < xml.size()) {
    const char c = xml[i];
    if (c != '<') {
      if (c == '\n') ++line;
      if (++text_run > kMaxXmlTextRun) return refuse("it holds more than 8 MB of text in one run (line {}).");
      ++i;
      continue;
    }
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return {};
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t start = i;
      if (!skip_past("]]>")) return {};
      text_run += i - start;
      if (text_run > kMaxXmlTextRun) return refuse("it holds more than 8 MB of text in one run (line {}).");
      continue;
    }
    text_run = 0;
    if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return {};
      continue;
    }
    if (rest.starts_with("<!")) {
      // The document type, with its internal subset in brackets.
      int brackets = 0;
      for (++i; i < xml.size(); ++i) {
        if (xml[i] == '\n') ++line;
        if (xml[i] == '[') ++brackets;
        if (xml[i] == ']') --brackets;
        if (xml[i] == '>' && brackets <= 0) break;
      }
      ++i;
      continue;
    }
    // A start, end or empty-element tag: attributes are counted by their "=" outside quotes.
    const bool closing = rest.starts_with("</");
    const std::size_t start = i;
    std::size_t attributes = 0;
    char quote = 0;
    char last = 0;
    for (++i; i < xml.size(); ++i) {
      const char t = xml[i];
      if (t == '\n') ++line;
      if (i - start > kMaxXmlTag) return refuse("a tag on line {} is longer than 64 KB.");
      if (quote != 0) {
        if (t == quote) quote = 0;
        continue;
      }
      if (t == '"' || t == '\'') {
        quote = t;
      } else if (t == '=') {
        if (++attributes > kMaxXmlAttributes) {
          return refuse("an element on line {} has more than 256 attributes.");
        }
      } else if (t == '>') {
        break;
      } else if (t == '<') {
        return {};  // malformed; the reader says so
      }
      if (t != ' ' && t != '\t' && t != '\r' && t != '\n') last = t;
    }
    if (i >= xml.size()) return {};
    ++i;
    if (closing) {
      --depth;
    } else if (last != '/' && ++depth > kMaxXmlDepth) {
      return refuse("its elements nest deeper than 200 levels (line {}).");
    }
  }
  return {};
}

// The reader's refusal as a sentence: where it stopped, not the parser's own words, which
// speak of its options and buffers. A refused document is the user's to mend: nothing is logged.
std::string xml_refusal() {
  const xmlError* e = xmlGetLastError();
  if (e == nullptr) return fmt::format(kNotXml, "it is malformed.");
  if (e->line <= 0) return fmt::format(kNotXml, "it is malformed.");
  return fmt::format(kNotXml, fmt::format("it is malformed or cut off near line {}.", e->line));
}

}  // namespace

bool is_rtf_content_line(std::string_view line) {
  const std::string_view t = trim_whitespace(line);
  if (t.empty()) return true;
  bool alnum = false;
  bool blank = false;
  for (std::size_t i = 0; i < t.size();) {
    const Utf8Char ch = decode_utf8_lossy_at(t, i);
    alnum = alnum || is_unicode_alnum(ch.c);
    blank = blank || ch.c == ' ';
    i += ch.len;
  }
  return alnum && (!t.ends_with(';') || blank);
}

std::string reflow_pdf_text(std::string_view text) {
  std::string out;
  bool blank_before = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_whitespace(raw);
    if (line.empty()) {
      blank_before = true;
      continue;
    }
    const std::string letters = letters_form(line);
    bool heading = is_heading_text(line);
    if (!heading && !letters.empty() && letters.size() <= 24) {
      bool all_upper = true;
      for (std::size_t i = 0; i < letters.size();) {
        const Utf8Char ch = decode_utf8_lossy_at(letters, i);
        all_upper = all_upper && is_unicode_upper(ch.c);
        i += ch.len;
      }
      heading = all_upper;
    }
    if (heading) {
      if (!out.empty()) out += '\n';
      out += line;
      out += '\n';
    } else {
      const auto ends_sentence = [&] {
        if (out.ends_with('.') || out.ends_with('!') || out.ends_with('?') || out.ends_with(':') ||
            out.ends_with(kEmDash)) {
          return true;
        }
        if (out.size() >= 2 && out.back() == '"') {
          const char before = out[out.size() - 2];
          return before == '.' || before == '!' || before == '?';
        }
        return false;
      };
      // An empty line in the extracted text is a gap on the page: a new paragraph even when
      // the line before it ends without a stop (a date, a name, a heading with its text).
      if (out.empty() || out.ends_with('\n')) {
      } else if (blank_before) {
        out += "\n\n";
      } else if (ends_sentence()) {
        out += "\n";
      } else {
        out += ' ';
      }
      out += line;
    }
    blank_before = false;
  }
  return std::string(trim_whitespace(out));
}

std::expected<std::string, std::string> read_clinical_document(std::string_view xml) {
  static std::once_flag loader_once;
  std::call_once(loader_once, [] { xmlSetExternalEntityLoader(refuse_external_entity); });
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  // An empty file is no document to the reader, which would say so in its own words.
  if (trim_whitespace(xml).empty()) return std::unexpected(std::string(kEmpty));
  if (auto bounded = check_xml_bounds(xml); !bounded) return std::unexpected(bounded.error());
  // No entity substitution, no DTD, no XInclude, no network: the file can name nothing else.
  const int options = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options));
  if (!reader)
    return std::unexpected(fmt::format(kNotXml, "the reader could not start."));
  xmlResetLastError();

  std::string out;
  int depth = 0;
  bool in_title = false;
  bool in_text = false;
  bool seen_document = false;
  auto append_break = [&] { out += '\n'; };
  auto on_start = [&](const std::string& name) {
    if (name == "ClinicalDocument") seen_document = true;
    if (name == "section") ++depth;
    if (name == "title" && depth > 0) in_title = true;
    if (name == "text" && depth > 0) in_text = true;
  };
  auto on_end = [&](const std::string& name) {
    if (name == "title") {
      if (in_title) {
        out += ":\n";
        in_title = false;
      }
    } else if (name == "section") {
      append_break();
      depth = std::max(0, depth - 1);
    } else if (name == "text") {
      if (in_text) append_break();
      in_text = false;
    } else if (name == "paragraph" || name == "item" || name == "br" || name == "tr") {
      if (in_text) append_break();
    }
  };
  while (true) {
    const int step = xmlTextReaderRead(reader.get());
    if (step == 0) break;
    if (step < 0) return std::unexpected(xml_refusal());
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_ELEMENT) {
      const std::string name = local_name(xmlTextReaderConstName(reader.get()));
      on_start(name);
      if (xmlTextReaderIsEmptyElement(reader.get())) on_end(name);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      on_end(local_name(xmlTextReaderConstName(reader.get())));
    } else if (type == XML_READER_TYPE_TEXT && (in_title || in_text)) {
      const xmlChar* value = xmlTextReaderConstValue(reader.get());
      const std::string_view run =
          trim_whitespace(value ? reinterpret_cast<const char*>(value) : "");
      if (run.empty()) continue;
      if (!out.empty() && !out.ends_with('\n') && !out.ends_with(' ')) out += ' ';
      out += run;
    }
    // Entity references, CDATA, comments, processing instructions and the document type are
    // not text of the note.
  }
  if (!seen_document) {
    return std::unexpected(std::string(
        "This XML file doesn't look like a C-CDA clinical document (no ClinicalDocument root)."));
  }
  return out;
}

std::expected<std::string, std::string> pdf_text_in_child(int fd, std::chrono::milliseconds limit,
                                                          std::stop_token stop) {
  return pdf_text_in_child(fd, limit, pdf_helper_path(), std::move(stop));
}

std::expected<std::string, std::string> pdf_text_in_child(int fd, std::chrono::milliseconds limit,
                                                          const std::filesystem::path& reader,
                                                          std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string(kPdfReadingStopped));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("the PDF reader could not be started: {}",
                                       std::generic_category().message(errno)));
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  PdfChild child;
  if (auto started = child.start(reader, fd, write_end.get()); !started)
    return std::unexpected(started.error());
  (void)write_end.close();
  // The stop wakes the wait below through this; the child goes with `child` on the way out.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped) {
    return std::unexpected(fmt::format("the PDF reader could not be started: {}",
                                       std::generic_category().message(errno)));
  }
  std::stop_callback wake(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("reading the PDF took too long"));
    std::array<pollfd, 2> p{pollfd{read_end.get(), POLLIN, 0}, pollfd{stopped.get(), POLLIN, 0}};
    const int ready = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (stop.stop_requested()) return std::unexpected(std::string(kPdfReadingStopped));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(n));
    if (output.size() > kMaxPdfText)
      return std::unexpected(std::string("the PDF holds too much text"));
  }
  // A child that closed its output can still linger; the wait keeps the deadline and the stop.
  const std::optional<int> ended = child.wait(stopped.get(), deadline);
  if (stop.stop_requested()) return std::unexpected(std::string(kPdfReadingStopped));
  if (!ended) return std::unexpected(std::string("reading the PDF took too long"));
  const int status = *ended;
  if (status == 0) return utf8_lossy(output);
  if (status == 2) return std::unexpected(std::string(trim_whitespace(utf8_lossy(output))));
  return std::unexpected(std::string("the PDF reader stopped on this file"));
}

std::expected<ImportedText, std::string> extract_import_text(const Folders& own,
                                                             std::string_view path,
                                                             std::stop_token stop) {
  const std::string ext = name_extension(path);
  std::string text;
  std::optional<std::string> date;
  if (ext == "txt" || ext == "md") {
    auto read = read_text(own, path, ext);
    if (!read) return std::unexpected(std::move(read.error()));
    text = std::move(*read);
    date = find_session_date(text);
  } else if (ext == "rtf") {
    auto read = read_text(own, path, ext);
    if (!read) return std::unexpected(std::move(read.error()));
    text = kept_rtf_lines(rtf_to_text(*read));
    date = find_session_date(text);
  } else if (ext == "xml") {
    auto read = read_text(own, path, ext);
    if (!read) return std::unexpected(std::move(read.error()));
    auto narrative = read_clinical_document(*read);
    if (!narrative) return std::unexpected(std::move(narrative.error()));
    text = std::move(*narrative);
    date = find_session_date(text);
  } else if (ext == "pdf") {
    const std::array<std::string_view, 1> kinds = {"pdf"};
    const std::string refusal = unsupported(ext);
    auto file = open_user_file(own, path, rules_for(kinds, kMaxPdfBytes, refusal));
    if (!file) return std::unexpected(std::move(file.error()));
    auto extracted = pdf_text_in_child(file->fd.get(), kPdfTimeLimit, stop);
    // A reading that the stop ended answers as the import stopped; which failure it was is
    // told by the stop itself, not by the reader's sentence.
    if (!extracted && stop.stop_requested()) return std::unexpected(std::string(kImportStopped));
    if (!extracted) return std::unexpected(fmt::format(kPdfFailure, extracted.error()));
    date = find_session_date(*extracted);
    text = reflow_pdf_text(strip_own_export(*extracted));
  } else {
    return std::unexpected(unsupported(ext));
  }
  // Only what a person could have written is kept of the document's text.
  text = printable_text(strip_own_export(text));
  const std::string_view trimmed = trim_whitespace(text);
  if (trimmed.empty()) return std::unexpected(std::string(ext == "pdf" ? kNoPdfText : kEmpty));
  return ImportedText{std::string(trimmed), std::move(date)};
}

}  // namespace tess
