#include "core/logging.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utf8_text.hpp"
#include "core/paths.hpp"
#include "core/secret_filter.hpp"

namespace tarnu::core::log {

namespace {

struct Installed {
  std::vector<std::shared_ptr<Sink>> sinks;
  Clock clock;
};

// 0 = off. Readers check this without a lock, so a disabled record costs one load.
std::atomic<int> g_max_level{0};
std::mutex g_install_mutex;
std::shared_ptr<const Installed> g_installed;

std::shared_ptr<const Installed> current() {
  std::lock_guard lk(g_install_mutex);
  return g_installed;
}

// Opens the log file for appending, readable by its owner only: made so when new, narrowed when
// found wider. The log tells what the person did and when, so a file that cannot be narrowed (a
// file system that refuses modes) is closed and never written.
std::FILE* open_owner_only(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open log file " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0)) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("the log file " + path.string() + " cannot be made readable by its owner only (" +
                             std::strerror(err) + "); it is not written");
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot open log file " + path.string() + ": " + std::strerror(err));
  }
  return file;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool filter_noisy_log_targets(std::string_view target, Level level) {
  bool noisy = target.starts_with(kHttpPrefix) || target.starts_with(kTracingPrefix);
  return !noisy || level == Level::Error || level == Level::Warn;
}

std::string format_line(common::UtcTime when, std::string_view target, Level level, std::string_view message) {
  using namespace std::chrono;
  // The one place every line passes, whoever wrote it: credentials are filtered here, and no
  // text can end its line and make up the ones after it.
  const std::string text = escape_line_text(filter_secrets(message));
  auto day = floor<days>(when);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{floor<seconds>(when - day)};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), escape_line_text(target), level_name(level), text);
}

void StdoutSink::write(const std::string& line, Level) {
  // One call per line so concurrent records never interleave within a line.
  std::string out = line + '\n';
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    throw std::runtime_error(std::strerror(errno));
}

FileSink::FileSink(std::filesystem::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) {
  file_ = open_owner_only(path_);
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
  if (size_ >= limit_) reopen_empty();
}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::reopen_empty() {
  if (file_) std::fclose(file_);
  // Forgotten before anything that can fail: a later write then opens the file afresh rather
  // than use the closed one.
  file_ = nullptr;
  std::filesystem::remove(path_);
  file_ = open_owner_only(path_);
  size_ = 0;
}

void FileSink::write(const std::string& line, Level) {
  std::lock_guard lk(m_);
  // Cut to a quarter of the file: one line never takes the place of all the others.
  std::string out = line.size() > limit_ / 4 ? cut_message(line, limit_ / 4) : line;
  out += '\n';
  if (size_ > 0 && size_ + out.size() > limit_) reopen_empty();
  if (!file_) reopen_empty();
  if (std::fwrite(out.data(), 1, out.size(), file_) != out.size() || std::fflush(file_) != 0)
    throw std::runtime_error(std::strerror(errno));
  size_ += out.size();
}

void install(std::vector<std::shared_ptr<Sink>> sinks, Clock clock) {
  auto inst = std::make_shared<Installed>();
  inst->sinks = std::move(sinks);
  inst->clock = clock ? std::move(clock) : Clock(&common::utc_now);
  {
    std::lock_guard lk(g_install_mutex);
    g_installed = std::move(inst);
  }
  g_max_level.store(static_cast<int>(Level::Info));
}

void install_default(const std::filesystem::path& log_dir, CallbackSink::Callback to_ui) {
  create_private_dirs(log_dir);  // throws: the caller's start-up fails
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.push_back(std::make_shared<StdoutSink>());
  sinks.push_back(std::make_shared<FileSink>(log_dir / "tarnu.log"));
  if (to_ui) sinks.push_back(std::make_shared<CallbackSink>(std::move(to_ui)));
  install(std::move(sinks));
}

void uninstall() {
  g_max_level.store(0);
  std::lock_guard lk(g_install_mutex);
  g_installed.reset();
}

bool enabled(Level level) {
  int max = g_max_level.load(std::memory_order_relaxed);
  return max != 0 && static_cast<int>(level) >= max;
}

namespace {

// Writes a message already cut to size.
void write_cut(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level) || !filter_noisy_log_targets(target, level)) return;
  auto inst = current();
  if (!inst) return;
  std::string line = format_line(inst->clock(), target, level, message);
  for (const auto& sink : inst->sinks) {
    try {
      sink->write(line, level);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log output failed (%s): %s\n", e.what(), line.c_str());
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The log's own thread and what waits for it. Made once and never destroyed: the thread may
// still be waiting on it while the process ends.
struct Detached {
  struct Message {
    Level level;
    std::string target;
    std::string text;
  };
  std::mutex m;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Message> queue;
  std::size_t dropped = 0;
  bool busy = false;
  bool started = false;
};

Detached& detached() {
  static Detached* d = new Detached();
  return *d;
}

void run_detached(Detached* d) {
  for (;;) {
    std::optional<Detached::Message> message;
    std::size_t dropped = 0;
    {
      std::unique_lock lk(d->m);
      d->wake.wait(lk, [d] { return !d->queue.empty() || d->dropped > 0; });
      if (!d->queue.empty()) {
        message = std::move(d->queue.front());
        d->queue.pop_front();
      }
      dropped = std::exchange(d->dropped, 0);
      d->busy = true;
    }
    if (dropped > 0)
      write_cut(Level::Warn, kMain,
                fmt::format("{} page log message(s) dropped: more than {} were waiting to be written", dropped,
                            kMaxQueuedMessages));
    if (message) write_cut(message->level, message->target, message->text);
    std::lock_guard lk(d->m);
    d->busy = false;
    if (d->queue.empty() && d->dropped == 0) d->idle.notify_all();
  }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level) || !filter_noisy_log_targets(target, level)) return;
  write_cut(level, target, message.size() > kMaxMessageBytes ? std::string_view(cut_message(message)) : message);
}

void write_detached(Level level, std::string target, std::string message) {
  if (!enabled(level) || !filter_noisy_log_targets(target, level)) return;
  if (message.size() > kMaxMessageBytes) message = cut_message(message);
  Detached& d = detached();
  std::lock_guard lk(d.m);
  if (!d.started) {
    std::thread(run_detached, &d).detach();
    d.started = true;
  }
  if (d.queue.size() >= kMaxQueuedMessages) ++d.dropped;
  else d.queue.push_back({level, std::move(target), std::move(message)});
  d.wake.notify_one();
}

bool flush_detached(std::chrono::milliseconds timeout) {
  Detached& d = detached();
  std::unique_lock lk(d.m);
  return d.idle.wait_for(lk, timeout, [&d] { return d.queue.empty() && d.dropped == 0 && !d.busy; });
}

std::string cut_message(std::string_view message, std::size_t max) {
  if (message.size() <= max) return std::string(message);
  // Room for the note, so that the whole stays within `max`.
  constexpr std::size_t kNoteRoom = 64;
  std::string_view kept = common::utf8_prefix(message, max > kNoteRoom ? max - kNoteRoom : 0);
  // The word the cut falls into goes whole: a part of a token is no longer the token the
  // filter knows.
  std::size_t end = kept.size();
  if (!is_space(message[end]))
    while (end > 0 && !is_space(kept[end - 1])) --end;
  while (end > 0 && is_space(kept[end - 1])) --end;
  return fmt::format("{} \xE2\x80\xA6 [{} more bytes not logged]", kept.substr(0, end), message.size() - end);
}

std::string escape_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else if (c < 0x80) out.push_back(static_cast<char>(c));
    else {
      // Only well-formed UTF-8 is kept: a byte that begins no character (which a reader taking
      // the file as Latin-1 or decoding leniently could read as a line break) is escaped alone.
      char32_t cp = 0;
      const std::size_t n = common::decode_utf8_at(text, i, cp);
      if (n == 0) out += fmt::format("\\x{:02x}", c);
      else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
        out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      else out.append(text.substr(i, n));
      if (n > 0) i += n - 1;
    }
  }
  return out;
}

}  // namespace tarnu::core::log
