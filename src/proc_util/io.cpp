#include "proc_util/io.h"

#include <unistd.h>

#include <cerrno>

namespace proc_util {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineReader::next() {
  if (too_long_) return std::nullopt;
  for (;;) {
    auto nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos && nl - start_ <= max_line_) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      if (start_ > 65536) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      return line;
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ > max_line_) {
      too_long_ = true;
      buf_.clear();
      return std::nullopt;
    }
    if (eof_ || failed_) {
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        scanned_ = 0;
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
  auto text = text_;
  thread_ = std::thread([text, fd = std::move(fd)]() mutable {
    auto r = read_all(fd.get());
    if (r) *text = std::move(*r);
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

StdinWriter::StdinWriter(Fd fd, std::string data) {
  if (!fd) return;
  thread_ = std::thread([fd = std::move(fd), data = std::move(data)]() mutable {
    write_all(fd.get(), data);
    fd.reset();
  });
}

StdinWriter::~StdinWriter() { join(); }

void StdinWriter::join() {
  if (thread_.joinable()) thread_.join();
}

void StdinWriter::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<Output, std::string> collect(Child& child, std::string stdin_data) {
  StdinWriter writer(child.take_stdin(), std::move(stdin_data));
  Drainer err(child.take_stderr());
  Output result;
  Fd out = child.take_stdout();
  if (out) {
    auto r = read_all(out.get());
    if (r) result.out = std::move(*r);
    out.reset();
  }
  auto st = child.wait();
  writer.join();
  result.err = err.join();
  if (!st) return std::unexpected(st.error());
  result.status = *st;
  return result;
}

}  // namespace proc_util
