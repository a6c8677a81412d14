/*
 * Exercises the ways a note leaves the app: as text, as a PDF printed by the window, and with a
 * chosen set of header fields. The export commands write only to a path that a save dialog has
 * granted, and a grant is spent by one use. A fake window supplies the PDF bytes, an error or
 * silence, so each outcome of printing can be forced. The header fields come from the patient's
 * own choice, then the practice's setting, then the full list of five.
 */
#include "note_export/note_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"
#include "util/util.hpp"

namespace tess::testing {
namespace {

// The window's print-to-PDF as a test sets it: answers with `pdf`, with nothing, or never.
class PrintingWindow : public WindowOps {
 public:
  enum class Mode { Answer, Never };
  Mode mode = Mode::Answer;
  // Three kinds of answer can be set: bytes, an empty string, which the command must treat as a
  // failure, or an error text.
  std::expected<std::string, std::string> pdf = std::string("%PDF-1.4\n%test page\n");
  // Holds the callback in Never mode, so that a test can answer after the deadline has passed.
  std::function<void(std::expected<std::string, std::string>)> kept;

  bool has_main_window() override { return true; }
  std::expected<void, std::string> print_page_to_pdf(
      std::function<void(std::expected<std::string, std::string>)> done) override {
    if (mode == Mode::Never) {
      kept = std::move(done);  // answers after the caller stopped waiting
      return {};
    }
    // Answers from another thread, so the caller really has to wait. The lambda owns copies of the
    // callback and the bytes, because the detached thread may outlive this call and must not read
    // members that a test changes later.
    std::thread([done = std::move(done), pdf = pdf] { done(pdf); }).detach();
    // Success here means only that printing has started; its result arrives through the callback.
    return {};
  }
};

class NoteExportTest : public ::testing::Test {
 protected:
  // Members are built in this order: the app takes the window, and the folder is taken from the
  // app's home. The test keeps its own pointer so it can change the window's behaviour while the
  // app is using it.
  std::shared_ptr<PrintingWindow> window = std::make_shared<PrintingWindow>();
  TestApp t{window};
  std::filesystem::path out = t.home() / "exports";
  void SetUp() override { std::filesystem::create_directories(out); }
};

TEST_F(NoteExportTest, TextIsWrittenByteForByteOnlyToASavedPath) {
  const std::string content = "Client: Alex Doe\nDate of service: March 5, 2026\n\nSUBJECTIVE:\n";
  const auto path = out / "AD note.txt";
  // No dialog has granted the path yet, so the command must refuse and leave no file behind, not
  // even an empty one.
  Answer refused =
      t.call("cmd_export_note_text", {{"filePath", path.string()}, {"content", content}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(kPathNotFromDialog));
  EXPECT_FALSE(std::filesystem::exists(path));

  t.grant(DialogKind::Save, path);
  Answer saved =
      t.call("cmd_export_note_text", {{"filePath", path.string()}, {"content", content}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(read_file_bytes(path).value(), content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Notes hold patient data, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // One use per dialog answer.
  EXPECT_FALSE(t.call("cmd_export_note_text", {{"filePath", path.string()}, {"content", "x"}}).ok);
  // The refused second call must not have truncated or replaced the note either.
  EXPECT_EQ(read_file_bytes(path).value(), content);

  const auto missing = out / "no-such-folder" / "note.txt";
  // The path is granted, so the refusal is out of the way and the error comes from the write
  // itself.
  t.grant(DialogKind::Save, missing);
  Answer failed =
      t.call("cmd_export_note_text", {{"filePath", missing.string()}, {"content", "x"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Failed to write file: No such file or directory");
}

TEST_F(NoteExportTest, ThePrintedPdfGoesToTheSavedPathOrTheFailureIsNamed) {
  const auto path = out / "note.pdf";
  Answer refused = t.call("cmd_print_to_pdf", {{"filePath", path.string()}});
  EXPECT_EQ(refused.value, std::string(kPathNotFromDialog));

  t.grant(DialogKind::Save, path);
  Answer saved = t.call("cmd_print_to_pdf", {{"filePath", path.string()}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(read_file_bytes(path).value(), "%PDF-1.4\n%test page\n");

  // An empty PDF counts as a failure although the window reported success, and a window error
  // reaches the user word for word.
  const struct {
    std::expected<std::string, std::string> answer;
    std::string error;
  } failures[] = {
      {std::string(), "PDF generation failed \xE2\x80\x94 try again, or use File > Print"},
      {std::unexpected(std::string("Web view handle: the window is closed")),
       "Web view handle: the window is closed"},
  };
  for (const auto& f : failures) {
    window->pdf = f.answer;
    // Each attempt needs a new grant; without it the command would answer with the path refusal
    // instead of the printing error.
    t.grant(DialogKind::Save, path);
    Answer failed = t.call("cmd_print_to_pdf", {{"filePath", path.string()}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, f.error);
  }
  // Both failures targeted the path of the good PDF, which must survive them.
  EXPECT_EQ(read_file_bytes(path).value(), "%PDF-1.4\n%test page\n");
}

TEST_F(NoteExportTest, AWindowThatNeverAnswersTimesOut) {
  window->mode = PrintingWindow::Mode::Never;
  // Called directly rather than as a command, which allows a 50 ms wait and needs no dialog grant.
  auto late =
      print_page_to_pdf_file(t.app(), (out / "late.pdf").string(), std::chrono::milliseconds(50));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Timed out generating the PDF");
  window->kept(std::string("%PDF-late"));  // a late answer finds its channel still alive
  // The late bytes must be dropped: the caller has already been told that the export failed.
  EXPECT_FALSE(std::filesystem::exists(out / "late.pdf"));

  // An app built without a window fails with its own message, not with a timeout.
  TestApp no_window;
  auto none = print_page_to_pdf_file(no_window.app(), (out / "x.pdf").string(),
                                     std::chrono::milliseconds(50));
  EXPECT_EQ(none.error(), "Web view handle: no window is open");
}

TEST(ExportHeaderCommands, ThePatientsChoiceThenThePracticesThenAllFive) {
  RecordsApp r;
  r.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe'), ('p2', 'Sam Roe');");
  auto effective = [&](const std::string& id) {
    return r.call("cmd_get_effective_export_header_fields", {{"patientId", id}});
  };
  const Json all = {"client", "counselor", "office", "cpt", "diagnosis"};
  EXPECT_EQ(effective("p1").value, all);

  // The fields arrive out of order and with a repeat. They are stored and answered in the fixed
  // order, once each: diagnosis, client, client becomes client, diagnosis.
  Answer set = r.call("cmd_set_patient_export_header_fields",
                      {{"patientId", "p1"}, {"fields", {"diagnosis", "client", "client"}}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, Json({"client", "diagnosis"}));
  EXPECT_EQ(r.value<std::string>("SELECT export_header_fields FROM patients WHERE id = 'p1';"),
            R"(["client","diagnosis"])");

  // Field names are case-sensitive, and a rejected list leaves the stored choice as it was.
  Answer wrong =
      r.call("cmd_set_patient_export_header_fields", {{"patientId", "p1"}, {"fields", {"Client"}}});
  EXPECT_EQ(wrong.value, "Unknown export header field: Client");
  EXPECT_EQ(effective("p1").value, Json({"client", "diagnosis"}));

  // Unknown names in the practice's setting are dropped rather than refused, so office alone
  // remains.
  r.exec(
      "INSERT INTO app_config (key, value) VALUES ('export_header_fields', "
      "'[\"office\",\"bogus\"]');");
  EXPECT_EQ(effective("p2").value, Json({"office"}));
  // An empty list is a real choice of no fields and does not fall back to the practice's setting,
  // whereas a list of numbers is unreadable and does.
  r.exec("UPDATE patients SET export_header_fields = '[]' WHERE id = 'p2';");
  EXPECT_EQ(effective("p2").value, Json::array());
  r.exec("UPDATE patients SET export_header_fields = '[1,2]' WHERE id = 'p2';");
  EXPECT_EQ(effective("p2").value, Json({"office"}));

  // Null clears the patient's choice, and the answer is what now applies: the practice's office.
  Answer cleared =
      r.call("cmd_set_patient_export_header_fields", {{"patientId", "p1"}, {"fields", nullptr}});
  EXPECT_EQ(cleared.value, Json({"office"}));
  // With no patient choice and an unreadable practice setting, the last fallback is all five
  // fields.
  r.exec("UPDATE app_config SET value = 'not json' WHERE key = 'export_header_fields';");
  EXPECT_EQ(effective("p1").value, all);

  EXPECT_EQ(effective("ghost").value, "Patient not found");
  EXPECT_EQ(
      r.call("cmd_set_patient_export_header_fields", {{"patientId", "ghost"}, {"fields", nullptr}})
          .value,
      "Patient not found");
}

}  // namespace
}  // namespace tess::testing
