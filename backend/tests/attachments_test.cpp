#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/json.h"
#include "features/attachments.h"
#include "test_support.h"

namespace lumen {
namespace {

using testing::write_text;

void make_file(const std::filesystem::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('x');
}

class Attachments : public testing::BackendTest {};

TEST_F(Attachments, ImportChecksTypeAndSize) {
  write_text(folder / "Notes.MD", "# hi\n");
  make_file(folder / "limit.txt", 2'000'000);
  make_file(folder / "notes.txt", 2'000'001);
  make_file(folder / "scan.pdf", 30'000'000);
  make_file(folder / "photo.HEIC", 25'000'001);
  make_file(folder / "small.heic", 10);
  write_text(folder / "a.docx", "x");
  write_text(folder / "noext", "x");
  std::filesystem::create_directories(folder / "folder.png");

  struct Case {
    const char* file;
    const char* error;  // nullptr: accepted
    const char* mime;
  };
  const Case cases[] = {
      {"Notes.MD", nullptr, "text/plain"},
      {"limit.txt", nullptr, "text/plain"},
      {"notes.txt", "notes.txt exceeds the 2 MB limit", nullptr},
      {"scan.pdf", "scan.pdf exceeds the 25 MB limit", nullptr},
      {"photo.HEIC", "Image exceeds 25 MB", nullptr},
      {"a.docx", "Choose PNG, JPEG, HEIC, PDF, TXT or Markdown.", nullptr},
      {"noext", "Choose PNG, JPEG, HEIC, PDF, TXT or Markdown.", nullptr},
      {"missing.png", "Could not read missing.png: No such file or directory", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto record = features::import_file(folder / c.file);
    if (c.error != nullptr) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.error);
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    common::JsonDocument doc;
    ASSERT_TRUE(common::parse(*record, doc));
    EXPECT_EQ(common::view_of(doc["name"]), c.file);
    EXPECT_EQ(common::view_of(doc["mime"]), c.mime);
  }
  // The record carries the bytes in standard Base64.
  auto notes = features::import_file(folder / "Notes.MD");
  EXPECT_NE(notes->find("\"data\":\"" + common::base64_encode("# hi\n") + "\""), std::string::npos);
  // HEIC goes to the native converter, which this backend on the fake platform has not got; a folder named
  // like an image fails on reading.
  EXPECT_EQ(features::import_file(folder / "small.heic").error(), "This system cannot run native actions.");
  EXPECT_NE(features::import_file(folder / "folder.png").error().rfind("Could not read folder.png", 0),
            std::string::npos);
  // A name that is not valid UTF-8 becomes "Attachment".
  write_text(folder / "bad\xff.txt", "x");
  EXPECT_NE(features::import_file(folder / "bad\xff.txt")->find("\"name\":\"Attachment\""),
            std::string::npos);
}

// Names that promise a document but lead to something else: the import neither hangs on a pipe, nor reads a
// device or a file that never ends, nor starts the converter for them. Links to ordinary files still work.
TEST_F(Attachments, OnlyOrdinaryFilesAreReadAndNeverPastTheLimit) {
  write_text(folder / "real.txt", "linked notes");
  std::filesystem::create_symlink(folder / "real.txt", folder / "link.txt");
  std::filesystem::create_symlink("/dev/zero", folder / "zero.txt");
  std::filesystem::create_symlink("/dev/zero", folder / "zero.heic");
  ASSERT_EQ(::mkfifo((folder / "homework.txt").c_str(), 0600), 0);
  // The kernel calls this an ordinary file of size 0, yet it reads on for megabytes.
  std::filesystem::create_symlink("/proc/kallsyms", folder / "endless.md");

  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"zero.txt", "zero.txt is not an ordinary file, so it cannot be attached."},
      {"zero.heic", "zero.heic is not an ordinary file, so it cannot be attached."},
      {"homework.txt", "homework.txt is not an ordinary file, so it cannot be attached."},
      {"endless.md", "endless.md exceeds the 2 MB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file == std::string("endless.md") && testing::read_text("/proc/kallsyms").size() <= 2'000'000)
      continue;
    auto record = features::import_file(folder / c.file);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), c.error);
  }
  auto linked = features::import_file(folder / "link.txt");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_NE(linked->find(common::base64_encode("linked notes")), std::string::npos);
}

TEST_F(Attachments, ChooseFilesImportsAllOrNothing) {
  auto& dialog = static_cast<platform::fake::FakeFileDialog&>(*platform.file_dialog);
  write_text(folder / "a.png", "png");
  write_text(folder / "b.docx", "doc");
  write_text(folder / "c.jpeg", "jpg");

  dialog.answer = {};
  EXPECT_EQ(call("choose_files").value(), "[]");
  EXPECT_EQ(dialog.last_filter.name, "Schoolwork");
  EXPECT_EQ(dialog.last_filter.extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "heic", "pdf", "txt", "md"}));

  dialog.answer = {folder / "a.png", folder / "b.docx"};
  EXPECT_EQ(call("choose_files").error(), "Choose PNG, JPEG, HEIC, PDF, TXT or Markdown.");

  dialog.answer = {folder / "c.jpeg", folder / "a.png"};
  auto both = call("choose_files");
  ASSERT_TRUE(both) << both.error();
  EXPECT_LT(both->find("c.jpeg"), both->find("a.png"));
}

TEST_F(Attachments, TakeDroppedEmptiesTheListEvenWhenImportFails) {
  write_text(folder / "a.png", "png");
  EXPECT_EQ(call("take_dropped").value(), "[]");
  backend->runtime().dropped_files.with([&](auto& files) { files = {(folder / "a.png").string()}; });
  auto taken = call("take_dropped");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(taken->find("\"name\":\"a.png\""), std::string::npos);
  EXPECT_EQ(call("take_dropped").value(), "[]");

  backend->runtime().dropped_files.with([&](auto& files) { files = {(folder / "gone.png").string()}; });
  EXPECT_FALSE(call("take_dropped"));
  EXPECT_EQ(call("take_dropped").value(), "[]");
}

}  // namespace
}  // namespace lumen
