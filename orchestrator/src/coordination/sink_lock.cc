#include "coordination/sink_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>

#include "base/error.h"
#include "base/temp_owner.h"
#include "base/json.h"
#include "base/text.h"

namespace drovar {
namespace fs = std::filesystem;
namespace {

// Far more than a holder line; a lock file larger than this is not ours.
constexpr std::size_t kHolderLimit = 4096;

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string first_line_of_file(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return std::string(trim_space(line));
}

std::string utc_now_text() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string read_holder_text(int fd) {
  std::string text(kHolderLimit, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

void write_all_at_start(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done,
                         static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write sink lock", errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string encode_holder(const SinkHolder& h) {
  OrderedJson j = OrderedJson::object();
  j["pid"] = h.pid;
  j["host"] = h.host;
  j["started_at"] = h.started_at;
  j["boot_id"] = h.boot_id;
  if (h.store) {
    j["store"] = OrderedJson{{"pid", h.store->pid}, {"start_ticks", h.store->start_ticks}};
  } else {
    j["store"] = nullptr;
  }
  return to_compact(j) + "\n";
}

std::optional<SinkHolder> decode_holder(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  try {
    Json j = parse_json(trim_space(line));
    SinkHolder h;
    h.pid = j.at("pid").get<std::int64_t>();
    h.host = j.at("host").get<std::string>();
    h.started_at = j.at("started_at").get<std::string>();
    h.boot_id = j.at("boot_id").get<std::string>();
    if (auto store = j.find("store"); store != j.end() && !store->is_null()) {
      h.store = ProcessStamp{store->at("pid").get<std::int64_t>(),
                             store->at("start_ticks").get<std::string>()};
    }
    return h;
  } catch (...) {
    return std::nullopt;  // not a holder line: the holder is unknown
  }
}

std::string describe_holder(const std::optional<SinkHolder>& h) {
  if (!h) return "holder unknown";
  return "pid " + std::to_string(h->pid) + " on host " + h->host + ", started " + h->started_at;
}

std::optional<std::string> process_start_ticks(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  ProcessLook look = look_up_process(static_cast<std::uint64_t>(pid));
  if (look.kind != ProcessLook::Kind::kRunning) return std::nullopt;
  return std::to_string(look.start_ticks);
}

fs::path SinkLock::path_for(const fs::path& sink_dir) {
  return sink_dir / ".drovar-state" / "drovar.lock";
}

SinkLock SinkLock::acquire(const fs::path& sink_dir) {
  fs::path path = path_for(sink_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error("create " + path.parent_path().string() + ": " + ec.message());
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) throw os_error("open sink lock " + path.string(), errno);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) throw os_error("lock sink " + path.string(), err);
    throw Error("sink " + sink_dir.string() + " is in use by another drovar (" +
                describe_holder(decode_holder(read_holder_text(fd.get()))) +
                "); only one drovar may use a sink at a time (lock " + path.string() + ")");
  }
  std::optional<SinkHolder> earlier = decode_holder(read_holder_text(fd.get()));
  SinkHolder self{::getpid(), host_name(), utc_now_text(),
                  first_line_of_file("/proc/sys/kernel/random/boot_id"), std::nullopt};
  SinkLock lock(std::move(fd), std::move(self), std::move(earlier));
  lock.write_self();
  return lock;
}

void SinkLock::record_store(pid_t store_pid) {
  std::optional<std::string> ticks = process_start_ticks(store_pid);
  // A store that is already gone has nothing to wait for.
  if (!ticks) return;
  self_.store = ProcessStamp{store_pid, *ticks};
  write_self();
}

void SinkLock::write_self() {
  // Overwritten in place, never replaced: the lock belongs to this inode. The
  // new line is written before the file is cut to it, so a reader never finds
  // the file empty; it stops at the first newline either way.
  std::string line = encode_holder(self_);
  write_all_at_start(fd_.get(), line);
  if (::ftruncate(fd_.get(), static_cast<off_t>(line.size())) != 0) {
    throw os_error("write sink lock", errno);
  }
}

bool SinkLock::earlier_store_may_run() const {
  return store_may_run(earlier_, self_.host, self_.boot_id, process_start_ticks);
}

}  // namespace drovar
