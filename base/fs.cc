#include "base/fs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/durable_write.h"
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

void write_file_atomic(const fs::path& path, std::string_view content, WriteOptions options) {
  replace_file(path, content, {.sync = Sync::kNone, .mode = options.mode});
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
