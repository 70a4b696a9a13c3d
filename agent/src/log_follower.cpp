#include "agent/src/log_follower.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/src/log_writer.hpp"
#include "core/src/utf8.hpp"

namespace korvan::agent {

namespace {

std::uint64_t read_from(int fd, std::uint64_t offset, std::string& text) {
  std::uint64_t got = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  return got;
}

// Moves the complete lines of `text` to `lines`; returns the rest.
std::string take_lines(std::string_view text, std::string_view prefix, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(std::string(prefix) + core::lossy_utf8(line));
  }
  return std::string(text.substr(start));
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LogFollower::LogFollower(std::filesystem::path file, LogWatch watch)
    : path_(std::move(file)), watch_kind_(watch) {
  rotated_ = path_;
  rotated_ += ".1";
}

LogFollower::~LogFollower() {
  if (watch_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    watch_.join();
  }
}

bool LogFollower::holds_locked(const struct stat& st) const {
  for (const auto& f : files_)
    if (same(f.st, st)) return true;
  for (const auto& f : done_)
    if (same(f.st, st)) return true;
  return false;
}

void LogFollower::scan_locked() {
  // A file read to its end and no longer under any name cannot come back.
  std::erase_if(done_, [](const File& f) {
    struct stat st {};
    return ::fstat(f.fd.get(), &st) != 0 || st.st_nlink == 0;
  });
  // The two names as one snapshot: a rotation between the two opens would
  // show a file too old and one too new with the one between them missed,
  // so the rotated name is looked at again and the pair taken anew when it
  // changed meanwhile.
  auto open_file = [](const std::filesystem::path& p) {
    File f;
    f.fd.reset(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd.valid() && (::fstat(f.fd.get(), &f.st) != 0 || !S_ISREG(f.st.st_mode))) f.fd.reset();
    return f;
  };
  File rotated, current;
  for (int attempt = 0; attempt < 5; ++attempt) {
    rotated = open_file(rotated_);
    current = open_file(path_);
    struct stat again {};
    const bool there = ::stat(rotated_.c_str(), &again) == 0;
    if (rotated.fd.valid() ? there && same(again, rotated.st) : !there) break;
  }
  std::vector<File> found;
  for (File* f : {&rotated, &current}) {
    if (!f->fd.valid() || holds_locked(f->st) || (!found.empty() && same(found.front().st, f->st))) continue;
    f->start = log_file_start(f->fd.get());
    found.push_back(std::move(*f));
  }
  if (found.size() == 2 && found[0].start && found[1].start && *found[1].start < *found[0].start)
    std::swap(found[0], found[1]);
  for (auto& f : found) {
    // Older than the newest file held: one read to its end earlier whose
    // identity was freed and taken again cannot be told apart here, but a
    // file whose offset says it comes before is never read twice.
    if (!files_.empty() && files_.back().start && f.start && *f.start < *files_.back().start) continue;
    files_.push_back(std::move(f));
  }
}

void LogFollower::start_watch_locked() {
  if (watch_.joinable() || watch_kind_ == LogWatch::None) return;
  core::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in.valid()) return;
  if (::inotify_add_watch(in.get(), path_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) return;
  core::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return;
  inotify_ = std::move(in);
  stop_ = std::move(stop);
  watch_ = std::thread([this] { watch_loop(); });
}

void LogFollower::watch_loop() {
  const std::string name = path_.filename().string();
  const std::string rotated_name = rotated_.filename().string();
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    bool ours = false;
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        const std::string_view what = e->len > 0 ? std::string_view(e->name) : std::string_view();
        if (what == name || what == rotated_name || (e->mask & IN_Q_OVERFLOW)) ours = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (ours) {
      std::lock_guard lock(mu_);
      scan_locked();
    }
  }
}

std::size_t LogFollower::held_files_for_test() {
  std::lock_guard lock(mu_);
  return files_.size();
}

void LogFollower::read(std::string_view prefix, std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  start_watch_locked();
  scan_locked();
  std::string text = std::move(partial_);
  partial_.clear();
  while (!files_.empty()) {
    File& current = files_.front();
    offset_ += read_from(current.fd.get(), offset_, text);
    // The only file: the writer may still add to it.
    if (files_.size() == 1) break;
    // A later file exists, so the writer has closed this one: it is whole.
    const File& next = files_[1];
    if (current.start && next.start && *next.start > *current.start + offset_) {
      const std::uint64_t skipped = *next.start - (*current.start + offset_);
      // A line cut by the gap ends where its bytes do.
      std::string rest = take_lines(text, prefix, lines);
      if (!rest.empty()) lines.push_back(std::string(prefix) + core::lossy_utf8(rest));
      lines.push_back(std::string(prefix) + "-- " + std::to_string(skipped) +
                      " bytes skipped: rotated away before they could be read --");
      text.clear();
    }
    done_.push_back(std::move(current));
    files_.pop_front();
    offset_ = 0;
  }
  partial_ = take_lines(text, prefix, lines);
}

}  // namespace korvan::agent
