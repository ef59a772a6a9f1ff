/*
 * Checks the MP3 recording of a meeting by writing tones of known length and having soxi measure
 * the finished file. A writer is created on a path, takes chunks of 16 kHz samples and is
 * finalized, after which its size no longer changes. The size it returns, the shared byte counter
 * and the file on disk must then agree. The last test drives the same writer through a channel,
 * where the departure of the last sender finalizes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "court_audio/mp3_writer.h"
#include "proc_util/process.h"
#include "support/temp_dir.h"

using namespace court_audio;
namespace fs = std::filesystem;

namespace {

// `offset` is the position of the chunk in the whole recording, so the sine runs on across chunks
// without a jump.
std::vector<float> tone(std::size_t n, std::size_t offset) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i + offset) * 0.15f);
  return v;
}

// Decoded length in seconds, as sox reads the file (with the encoder's
// delay and padding, about 0.11 s at 16 kHz).
double decoded_seconds(const fs::path& p) {
  // A failed start or exit gives -1, which no expected length comes near, so the caller's check
  // fails.
  proc_util::Command cmd("soxi");
  cmd.arg("-D").arg(p.string());
  cmd.out = proc_util::Stdio::Pipe;
  cmd.err = proc_util::Stdio::Null;
  auto child = proc_util::spawn(cmd);
  if (!child) return -1;
  std::string text;
  // The output is read to its end before the wait, so soxi cannot block on a full pipe.
  auto fd = child->take_stdout();
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  auto st = child->wait();
  if (!st || !st->success()) return -1;
  return std::stod(text);
}

}  // namespace

TEST(StreamingMp3Writer, RecordingOfTheFedLengthInNewFolders) {
  testsupport::TempDir dir;
  auto path = dir / "a/b/会谈录音_x.mp3";
  // Starts at 99 so that the zero below proves that `create` resets the counter.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(99);
  auto w = StreamingMp3Writer::create(path, counter);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(counter->load(), 0u);
  // 50 chunks of 1600 samples are 80000 samples, or 5 s at 16 kHz.
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE((*w)->append_f32_samples(tone(1600, i * 1600)).has_value());
  auto size = (*w)->finalize();
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(*size, fs::file_size(path));
  EXPECT_EQ(counter->load(), fs::file_size(path));
  // 5 s at 48 kbit/s is about 30 kB.
  EXPECT_GT(*size, 25000u);
  EXPECT_LT(*size, 36000u);
  EXPECT_NEAR(decoded_seconds(path), 5.0, 0.15);

  // Finalized: a second finalize and later appends change nothing.
  EXPECT_EQ((*w)->finalize(), *size);
  EXPECT_EQ((*w)->append_f32_samples(tone(1600, 0)), *size);
  w->reset();
  EXPECT_EQ(fs::file_size(path), *size);
}

TEST(StreamingMp3Writer, ExistingFileIsTruncated) {
  testsupport::TempDir dir;
  // Longer than the new recording, so old bytes left at the end would show in the size.
  auto path = dir.write("m.mp3", std::string(200000, 'x'));
  auto w = StreamingMp3Writer::create(path, nullptr);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->append_f32_samples(tone(1600, 0)).has_value());
  auto size = (*w)->finalize();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(fs::file_size(path), *size);
  EXPECT_LT(*size, 5000u);
}

TEST(StreamingMp3Writer, CreateFailuresNameFolderOrFile) {
  testsupport::TempDir dir;
  auto blocker = dir.write("file", "x");
  // A regular file stands where a folder is needed, so creating the folder fails.
  auto folder_fail = StreamingMp3Writer::create(blocker / "sub" / "m.mp3", nullptr);
  ASSERT_FALSE(folder_fail.has_value());
  EXPECT_TRUE(folder_fail.error().starts_with("创建会谈录音目录失败 (" + (blocker / "sub").string() + "): "))
      << folder_fail.error();
  // Here the folder exists, but a directory has the file's name, so only opening the file fails.
  fs::create_directories(dir / "taken.mp3");
  auto file_fail = StreamingMp3Writer::create(dir / "taken.mp3", nullptr);
  ASSERT_FALSE(file_fail.has_value());
  EXPECT_TRUE(file_fail.error().starts_with("创建会谈录音文件失败 (" + (dir / "taken.mp3").string() + "): "))
      << file_fail.error();
}

TEST(StreamingMp3Writer, ThreadFinalizesWhenTheLastSenderGoes) {
  testsupport::TempDir dir;
  auto path = dir / "t.mp3";
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto w = StreamingMp3Writer::create(path, counter);
  ASSERT_TRUE(w.has_value());
  auto [tx, rx] = make_channel<std::vector<float>>(128);
  // The channel holds 128 chunks, so all 20 fit before anything is received.
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(tx.try_send(tone(1600, i * 1600)));
  // This must come before run_mp3_thread, which runs here on the test's own thread and returns
  // only when no sender is left.
  tx.reset();
  run_mp3_thread(rx, **w);
  EXPECT_EQ(counter->load(), fs::file_size(path));
  EXPECT_NEAR(decoded_seconds(path), 2.0, 0.15);
}
