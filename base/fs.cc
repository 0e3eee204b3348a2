#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/temp_owner.h"

namespace drovar {
namespace fs = std::filesystem;

TempDir TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // The owner's tag lets a later start reclaim the directory should this
  // process be killed before it can remove it (see base/temp_owner.h).
  auto owner = this_process_owner();
  std::string tag = owner ? owner_tag(*owner) : std::string();
  std::string pattern = (base / (std::string(prefix) + tag + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw os_error("create temporary directory " + pattern, errno);
  }
  return TempDir(fs::path(buf.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir dropped(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;  // Best effort: a leftover temporary directory is harmless.
  fs::remove_all(path_, ec);
}

fs::path TempDir::release() {
  fs::path p = std::move(path_);
  path_.clear();
  return p;
}

namespace {

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write", errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
}

void fsync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error("open directory " + dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw os_error("fsync directory " + dir.string(), err);
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, WriteOptions options) {
  with_context("write " + path.string(), [&] {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path tmp =
        dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(options.mode));
    if (fd < 0) throw os_error("create " + tmp.string(), errno);
    try {
      // A temporary left by an earlier crash keeps its old permissions: a
      // private file must not inherit them.
      if (options.mode != 0644 && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) {
        throw os_error("chmod " + tmp.string(), errno);
      }
      write_all(fd, content);
      if (options.durable && ::fsync(fd) != 0) throw os_error("fsync", errno);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw os_error("rename " + tmp.string(), err);
    }
    if (options.durable) fsync_directory(dir);
  });
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("read " + path.string(), errno);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw Error("read " + path.string());
  return out.str();
}

}  // namespace drovar
