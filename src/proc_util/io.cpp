/*
 * Moves bytes between this process and a child's pipes with blocking reads and writes that are
 * repeated on EINTR. collect() ties the parts together: one thread feeds standard input, a second
 * drains standard error, and the calling thread reads standard output, so one full pipe does not
 * hold up the others. The threads leave their results in shared state, which is read after join().
 */
#include "proc_util/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace proc_util {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the data: if 60 of 100 bytes were written, the next round sends
    // the remaining 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string output_too_large_text() { return "子进程输出超过 64 MiB 上限，已终止该进程"; }

std::string line_too_long_text() { return "子进程输出的一行超过 16 MiB 上限，已终止该进程"; }

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // Checked before appending, so `out` never grows past `limit`; exactly `limit` bytes are still
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(output_too_large_text());
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_tail(int fd, std::size_t keep) {
  std::string out;
  bool cut = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // With the default `keep` of 65536, trimming starts above 196608 bytes, so each erase drops
    // more than 128 KiB and moves 64 KiB.
    if (out.size() > 2 * keep + sizeof buf) {  // drop in bulk, not per read
      out.erase(0, out.size() - keep);
      cut = true;
    }
  }
  if (out.size() > keep) {
    out.erase(0, out.size() - keep);
    cut = true;
  }
  if (!cut) return out;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx), so a valid text needs no
  // more than three steps here.
  std::size_t start = 0;  // skip the rest of a character cut in two
  while (start < out.size() && start < 4 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) ++start;
  return std::string(kCutMarker) + out.substr(start);
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (too_long_) return std::nullopt;
    // Resuming at scanned_ avoids searching the start of a long unfinished line again after every
    // read.
    auto nl = buf_.find('\n', std::max(start_, scanned_));
    // An unfinished line is measured too, so a stream without line feeds stops here instead of
    // filling memory.
    if ((nl == std::string::npos ? buf_.size() : nl) - start_ > max_line_) {
      too_long_ = failed_ = true;
      return std::nullopt;
    }
    if (nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      // Consumed lines are erased in bulk, so a short line does not shift the whole buffer.
      if (start_ > 65536) {
        buf_.erase(0, start_);
        start_ = scanned_ = 0;
      }
      return line;
    }
    scanned_ = buf_.size();
    if (eof_ || failed_) {
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return line;
      }
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
    } else if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

Drainer::Drainer(Fd fd) : text_(std::make_shared<std::string>()) {
  if (!fd) return;
  // The thread shares the text and does not capture `this`, so the Drainer can be moved or
  // detached while it runs.
  auto text = text_;
  thread_ = std::thread([text, fd = std::move(fd)]() mutable {
    *text = read_tail(fd.get());
    fd.reset();
  });
}

Drainer::~Drainer() {
  if (thread_.joinable()) thread_.join();
}

std::string Drainer::join() {
  if (thread_.joinable()) thread_.join();
  return text_ ? std::move(*text_) : std::string();
}

void Drainer::detach() {
  if (thread_.joinable()) thread_.detach();
  text_.reset();
}

StdinWriter::StdinWriter(Fd fd, std::string data) : failure_(std::make_shared<std::optional<std::string>>()) {
  if (!fd) return;
  thread_ = std::thread([fd = std::move(fd), data = std::move(data), failure = failure_]() mutable {
    // errno is read before the descriptor is closed, since close() could change it.
    if (!write_all(fd.get(), data)) *failure = errno_text(errno);
    fd.reset();
  });
}

StdinWriter::~StdinWriter() { (void)join(); }

std::optional<std::string> StdinWriter::join() {
  if (thread_.joinable()) thread_.join();
  return failure_ ? *failure_ : std::nullopt;
}

void StdinWriter::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<Output, std::string> collect(Child& child, std::string stdin_data, std::size_t out_limit) {
  StdinWriter writer(child.take_stdin(), std::move(stdin_data));
  Drainer err(child.take_stderr());
  Output result;
  Fd out = child.take_stdout();
  bool too_large = false;
  if (out) {
    auto r = read_all(out.get(), out_limit);
    if (r) result.out = std::move(*r);
    else too_large = r.error() == output_too_large_text();
    out.reset();
  }
  // The kill must precede wait(), or a child that keeps running after its output is closed would
  // block us.
  if (too_large) child.kill();
  auto st = child.wait();
  result.stdin_failure = writer.join();
  result.err = err.join();
  if (too_large) return std::unexpected(output_too_large_text());
  if (!st) return std::unexpected(st.error());
  result.status = *st;
  return result;
}

}  // namespace proc_util
