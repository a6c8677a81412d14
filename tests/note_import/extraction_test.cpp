/*
 * Feeds files of each supported kind, and many damaged or hostile ones, to the note importer and
 * checks the extracted text or the exact sentence shown to the user. The extension picks the
 * reader: plain text, RTF, PDF or clinical XML. Files are made in a temporary folder that also
 * holds the app's own folders. Most tests go through extract_import_text, while a few call the XML
 * reader or the PDF child directly to see untrimmed output or to set a deadline. The last test
 * uses real word processor output and is skipped where the tools are not installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/log.hpp"
#include "note_import/note_import.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/http_peer.hpp"
#include "support/test_app.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess::testing {
namespace {

// Expected when a PDF opens properly but yields no text, as opposed to the sentence for a damaged
// one.
constexpr std::string_view kScanSentence =
    "This PDF contains no selectable text \xE2\x80\x94 it's a scan, or was printed to PDF as "
    "graphics (Windows' \"Microsoft Print to PDF\" does this). Export the note as a text PDF, .txt, or .rtf "
    "from the source app instead.";

class ExtractionTest : public ::testing::Test {
 protected:
  // Writes the bytes unchanged, so a case can hold a byte order mark, NULs or invalid UTF-8.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    write_bytes(path, bytes);
    return path;
  }
  std::expected<ImportedText, std::string> extract(const std::filesystem::path& path) {
    return extract_import_text(own, path.string());
  }
  // A word processor reads a text file in the locale's encoding: UTF-8 here.
  static bool word_processor(const std::vector<std::string>& argv,
                             const std::filesystem::path& log) {
    // Without a UTF-8 locale the curly apostrophe in the source note could be misread before the
    // importer ever saw it.
    ChildProcess child(argv, {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"}, log);
    return child.started() && child.wait() == 0;
  }
  // The shell's command -v exits with zero only if it finds the program. The name goes into the
  // shell line unquoted, so pass plain program names.
  static bool have(const std::string& program) {
    return run_program({"sh", "-c", "command -v " + program + " >/dev/null"}, "/dev/null");
  }

  // Must stay above own, whose paths are built from it.
  TempDir dir;
  Folders own{dir.path() / "own-data", dir.path() / "own-logs", dir.path() / "own-config"};
};

TEST_F(ExtractionTest, ReadsEachKindAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> text;  // nothing: the failure below
    std::string failure;
  };
  // The byte order mark and outer blanks go, but the CRLF inside the text stays. Extensions match
  // in either case, and a name without one is reported as '.'. In the RTF row \'92 is a
  // Windows-1252 byte that becomes the curly apostrophe U+2019, the font and colour tables give no
  // text, and the final \par leaves no trailing newline. A lone E9 byte is Latin-1 and not valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"note.txt", "\xEF\xBB\xBF  S: fine\r\nP: rest \n", "S: fine\r\nP: rest", ""},
      {"NOTE.MD", "# Visit\nSession date: 2024-03-02", "# Visit\nSession date: 2024-03-02", ""},
      {"note.rtf",
       "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\n"
       "\\f0 Subjective: she didn\\'92t sleep\\par Plan: rest\\par}",
       "Subjective: she didn\xE2\x80\x99t sleep\nPlan: rest", ""},
      {"letter.docx", "PK", std::nullopt,
       "Unsupported file type '.docx'. Supported: .txt, .md, .rtf, .pdf, .xml (C-CDA)"},
      {"README", "text", std::nullopt,
       "Unsupported file type '.'. Supported: .txt, .md, .rtf, .pdf, .xml (C-CDA)"},
      {"blank.txt", "\n \n\t\n", std::nullopt, "The file appears to be empty after extraction."},
      {"latin1.txt", "caf\xE9", std::nullopt,
       "Could not read the file: the file is not valid UTF-8 text"},
      {"plain.xml", "<note><b>x</b></note>", std::nullopt,
       "This XML file doesn't look like a C-CDA clinical document (no ClinicalDocument root)."},
  };
  for (const auto& c : cases) {
    auto got = extract(file(c.name, c.content));
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->text, *c.text) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.failure) << c.name;
    }
  }
  // Reads the file that the loop left on disk, this time for the date found in its text.
  auto md = extract(dir.path() / "NOTE.MD");
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->date, "2024-03-02");
}

// Bad XML files, each answered with a sentence that says what is wrong and never in the XML
// reader's own words. The large ones are made here; none takes the reader more than a moment.
TEST_F(ExtractionTest, BadXmlFilesAnswerASentence) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Every attribute gets its own name, because a repeated one is malformed XML and would fail for
  // that reason instead of the count.
  std::string attributes = "<ClinicalDocument";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  attributes += "/>";
  const std::string section = "<section><title>Plan</title><text>rest</text></section>";
  struct Case {
    std::string what;
    std::string xml;
    std::string failure;  // empty: the document reads
  };
  const std::vector<Case> cases = {
      {"0 bytes", "", "The file appears to be empty after extraction."},
      {"only blanks", " \n\t\n", "The file appears to be empty after extraction."},
      {"unclosed element", "<ClinicalDocument><section></ClinicalDocument>",
       "Not a valid XML document: it is malformed or cut off near line 1."},
      {"cut off", "<ClinicalDocument>\n<section><title>Pl",
       "Not a valid XML document: it is malformed or cut off near line 2."},
      {"content after the document", "<ClinicalDocument/>\n\nmore",
       "Not a valid XML document: it is malformed or cut off near line 3."},
      {"NUL bytes", std::string("<ClinicalDocument>\0\0</ClinicalDocument>", 39),
       "Not a valid XML document: it is malformed or cut off near line 1."},
      {"100,000 attributes", attributes,
       "Not a valid XML document: an element on line 1 has more than 256 attributes."},
      {"1,000 levels", "<ClinicalDocument>\n" + repeat("<a>", 1000) + repeat("</a>", 1000),
       "Not a valid XML document: its elements nest deeper than 200 levels (line 2)."},
      {"a tag of 70 KB", "<ClinicalDocument a=\"" + std::string(70000, 'x') + "\"/>",
       "Not a valid XML document: a tag on line 1 is longer than 64 KB."},
      {"9 MB of text in one run",
       "<ClinicalDocument><section><text>" + std::string(9 << 20, 'a') +
           "</text></section></ClinicalDocument>",
       "Not a valid XML document: it holds more than 8 MB of text in one run (line 1)."},
      // Inside the bounds, however odd, a document still reads.
      {"250 attributes and 150 levels",
       "<ClinicalDocument" + [] {
         std::string a;
         // The quoted '>' is legal in an attribute value and must not be taken for the end of the
         // tag. 250 attributes stay under the bound of 256.
         for (int i = 0; i < 250; ++i) a += " a" + std::to_string(i) + "='>'";
         return a;
       }() + ">" + repeat("<b>", 150) + section + repeat("</b>", 150) + "</ClinicalDocument>",
       ""},
  };
  // A refused document is answered, not logged.
  ASSERT_TRUE(log::install(dir.path() / "logs", false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same doc.xml, so what each one reads is its own content.
    auto got = extract(file("doc.xml", c.xml));
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->text, "Plan:\nrest");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.failure);
    }
  }
  // The log is detached before its file is read. A file that was never created also counts as
  // empty.
  log::uninstall();
  EXPECT_EQ(read_file(dir.path() / "logs" / "tessarine.log").value_or(""), "");
}

TEST_F(ExtractionTest, ClinicalDocumentGivesSectionTitlesAndNarrativeOnly) {
  // One section uses the v3 prefix and the other the default namespace, both bound to the same
  // URI, so both must be found. The document title and the patient's name lie outside any section
  // and must not appear in the result.
  const std::string xml = R"(<?xml version="1.0"?>
<ClinicalDocument xmlns="urn:hl7-org:v3" xmlns:v3="urn:hl7-org:v3">
  <title>Progress Note</title>
  <recordTarget><patientRole><patient><name>Alex Doe</name></patient></patientRole></recordTarget>
  <component><structuredBody>
    <component><v3:section>
      <title>Assessment</title>
      <text><paragraph>Mood &amp; sleep improved</paragraph><list><item>less worry</item></list></text>
    </v3:section></component>
    <component><section>
      <title>Plan</title>
      <text><table><tr><td>CBT</td><td>weekly</td></tr></table>Call<br/>back</text>
    </section></component>
  </structuredBody></component>
</ClinicalDocument>)";
  // Calls the reader itself, since extract would trim the blank lines at the end that are compared
  // here.
  auto got = read_clinical_document(xml);
  ASSERT_TRUE(got.has_value()) << got.error();
  // A title gains a colon, paragraphs and list items end their line, cells of a table row are
  // joined by a space, and br becomes a newline.
  EXPECT_EQ(
      *got,
      "Assessment:\nMood & sleep improved\nless worry\n\n\nPlan:\nCBT weekly\nCall\nback\n\n");
}

// A document type that declares external entities gets none of them: the file named is not
// read and the address is not fetched.
TEST_F(ExtractionTest, ExternalEntitiesAreNeitherExpandedNorFetched) {
  // The peer answers the address that the document names, so a fetch would succeed and show up in
  // received().
  HttpPeer peer("GET", "/entity", 200);
  // The file really exists and is readable, so an expanded entity would put its content into the
  // text.
  const auto secret = file("secret.txt", "TOP-SECRET-CONTENT");
  // Covers three routes: a local file entity, a remote entity, and a parameter entity that is used
  // inside the document type itself.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE ClinicalDocument [\n"
      "  <!ENTITY local SYSTEM \"file://" +
      secret.string() +
      "\">\n"
      "  <!ENTITY remote SYSTEM \"http://127.0.0.1:" +
      std::to_string(peer.port()) +
      "/entity\">\n"
      "  <!ENTITY % dtd SYSTEM \"http://127.0.0.1:" +
      std::to_string(peer.port()) +
      "/entity\"> %dtd;\n]>\n"
      "<ClinicalDocument><section><title>Plan</title>"
      "<text>before &local; &remote; after &amp; done</text></section>"
      "</ClinicalDocument>";
  auto got = extract(file("doc.xml", xml));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->text.find("TOP-SECRET"), std::string::npos) << got->text;
  EXPECT_NE(got->text.find("Plan:"), std::string::npos) << got->text;
  // Text after the dropped entities must survive, and the built-in &amp; must still be decoded.
  EXPECT_NE(got->text.find("after & done"), std::string::npos) << got->text;
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(ExtractionTest, OnlyRegularFilesBelowTheCapAreRead) {
  // The pipe has a supported extension, so it gets past the check on file type and must be stopped
  // for not being a regular file.
  const auto pipe = dir.path() / "note.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto fifo = extract(pipe);  // would block forever if it were opened for reading
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().starts_with("Could not read the file: ")) << fifo.error();

  const auto big = dir.path() / "big.md";
  {
    // The inner block closes the stream before the resize, so no buffered bytes are written
    // afterwards.
    std::ofstream out(big);
    out << "S: x\n";
  }
  // One byte over the cap: 16 << 20 is 16,777,216, and the file becomes 16,777,217. Extending it
  // this way avoids writing 16 MB of data.
  std::filesystem::resize_file(big, (std::uint64_t{16} << 20) + 1);
  auto oversize = extract(big);
  ASSERT_FALSE(oversize.has_value());
  EXPECT_EQ(oversize.error(),
            "Could not read the file: the file is larger than 16 MB, the most "
            "accepted for an imported note")
      << oversize.error();
}

TEST_F(ExtractionTest, DamagedOrHostilePdfsFailInTheChildNotTheApp) {
  // The upper-case extension still selects the PDF reader. The header looks right but nothing
  // after it does, so the parser itself has to fail.
  auto garbage = extract(file("scan.PDF", "%PDF-1.7\n\x01\x02 this is not a document"));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(),
            "Could not extract text from the PDF (the file is damaged or is not a PDF). "
            "Scanned/image-only PDFs aren't supported \xE2\x80\x94 export a text PDF or use the "
            "EHR's text export.");

  // A child that does not finish in time is stopped.
  const auto path = file("slow.pdf", "%PDF-1.4\n");
  // The child is given an open descriptor instead of a path. The UniqueFd still owns it and closes
  // it at the end of the test.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // With a wait of zero the deadline has passed at once, so the result does not depend on how fast
  // the machine is.
  auto late = pdf_text_in_child(fd.get(), std::chrono::milliseconds(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "reading the PDF took too long");
}

// Files made by tools nobody here wrote: a note typed into a document and converted by a word
// processor to PDF and RTF, and a PDF of nothing but the picture of a page (the page rendered by
// the PDF tools and laid into a document that the word processor prints again).
TEST_F(ExtractionTest, RealDocumentsFromAWordProcessorImportIntoTheirSections) {
  // Both tools are needed: soffice converts the documents and pdftoppm draws the page for the
  // scan.
  if (!have("soffice") || !have("pdftoppm")) {
    GTEST_SKIP() << "needs libreoffice-writer-nogui and poppler-utils";
  }
  const auto source =
      file("visit.txt",
           "Session date: March 5, 2024\n\nSubjective: Client reports she didn\xE2\x80\x99t "
           "sleep well and felt on edge at work.\n\nObjective: Alert, tearful at "
           "times, speech normal.\n\nAssessment: Anxiety is rising with work "
           "stress.\n\nPlan: Practice breathing daily; meet again in one week.\n");
  const auto log = dir.path() / "tools.log";
  // A profile inside the temporary folder keeps the run apart from the user's own settings and
  // from an office instance that is already open.
  const auto profile = "-env:UserInstallation=file://" + (dir.path() / "lo-profile").string();
  // soffice names its output after the source, so the two rounds produce visit.pdf and visit.rtf.
  // Both must give the same date and sections.
  for (const std::string kind : {"pdf", "rtf"}) {
    ASSERT_TRUE(word_processor({"soffice", profile, "--headless", "--convert-to", kind, "--outdir",
                                dir.path().string(), source.string()},
                               log))
        << kind;
    auto got = extract(dir.path() / ("visit." + kind));
    ASSERT_TRUE(got.has_value()) << kind << ": " << got.error();
    EXPECT_EQ(got->date, "2024-03-05") << kind;
    const ParsedImport note = parse_imported_note(got->text);
    EXPECT_EQ(note.note_format, "soap") << kind << ": " << got->text;
    EXPECT_TRUE(note.found) << kind;
    // The curly apostrophe is looked for on purpose: it has to survive the conversion as well as
    // the extraction.
    EXPECT_NE(note.subjective.find("didn\xE2\x80\x99t sleep well"), std::string::npos)
        << kind << ": " << note.subjective;
    EXPECT_NE(note.objective.find("tearful at times"), std::string::npos) << kind;
    EXPECT_NE(note.assessment.find("work stress"), std::string::npos) << kind;
    EXPECT_NE(note.plan.find("meet again in one week"), std::string::npos) << kind;
    // A heading that was not recognised would leave the next section's text inside this one.
    EXPECT_EQ(note.subjective.find("Objective"), std::string::npos) << kind;
  }

  // The page rendered to a picture and made a PDF again has no text layer left.
  ASSERT_TRUE(run_program({"pdftoppm", "-png", "-r", "60", "-singlefile",
                           (dir.path() / "visit.pdf").string(), (dir.path() / "page").string()},
                          log));
  // pdftoppm adds the extension to the name it was given, and -singlefile leaves out the page
  // number, hence page.png.
  auto png = read_file_bytes(dir.path() / "page.png");
  ASSERT_TRUE(png.has_value());
  // RTF carries a picture as hex digits, so the PNG can be embedded without a binary block. The
  // document holds this picture and no text.
  const auto picture = file("scan.rtf", "{\\rtf1\\ansi{\\pict\\pngblip " + hex_encode(*png) + "}}");
  ASSERT_TRUE(word_processor({"soffice", profile, "--headless", "--convert-to", "pdf", "--outdir",
                              dir.path().string(), picture.string()},
                             log));
  auto scan = extract(dir.path() / "scan.pdf");
  ASSERT_FALSE(scan.has_value());
  // The exact sentence matters: the PDF is intact, so the user must be told that it is a scan and
  // not that it is damaged.
  EXPECT_EQ(scan.error(), kScanSentence);
}

}  // namespace
}  // namespace tess::testing
