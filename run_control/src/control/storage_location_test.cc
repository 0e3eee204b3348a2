#include "control/storage_location.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/error.h"

namespace drovar {
namespace {

TEST(StorageLocation, PathsFileUrisAndDatabases) {
  struct Case {
    std::string storage;
    std::string path;      // a directory expected
    std::string database;  // a database expected
    std::string message_part;  // refused
  };
  const std::vector<Case> cases = {
      {"/srv/sink", "/srv/sink", "", ""},
      {"relative/dir", "relative/dir", "", ""},
      {"dir:with:colons", "dir:with:colons", "", ""},
      {"file:///srv/sink", "/srv/sink", "", ""},
      {"FILE:///srv/sink", "/srv/sink", "", ""},
      {"file://localhost/srv/a%20b", "/srv/a b", "", ""},
      {"postgresql://u:pw@db/jobs", "", "postgresql://u:pw@db/jobs", ""},
      {"POSTGRES://db/jobs", "", "POSTGRES://db/jobs", ""},
      {"s3://bucket/prefix", "", "", "unsupported storage URI scheme `s3` in `s3://bucket/prefix`"},
      {"gs://bucket", "", "", "a directory path, a file:// URI or a postgresql:// URI"},
      {"mysql://u:hunter2@h/x", "", "", "`mysql://u@h/x`"},
      {"file://otherhost/x", "", "", "names host `otherhost`"},
      {"file://", "", "", "has no path"},
      {"file:///x%zz", "", "", "invalid percent-escape"},
      {"file:///x%00y", "", "", "invalid percent-escape"},
  };
  for (const auto& c : cases) {
    if (!c.message_part.empty()) {
      try {
        parse_storage_location(c.storage);
        ADD_FAILURE() << c.storage;
      } catch (const Error& e) {
        EXPECT_NE(e.render().find(c.message_part), std::string::npos) << e.render();
        EXPECT_EQ(e.render().find("hunter2"), std::string::npos) << e.render();
      }
      continue;
    }
    StorageLocation location = parse_storage_location(c.storage);
    if (!c.path.empty()) {
      ASSERT_TRUE(std::holds_alternative<LocalStorage>(location)) << c.storage;
      EXPECT_EQ(std::get<LocalStorage>(location).root, c.path) << c.storage;
    } else {
      ASSERT_TRUE(std::holds_alternative<DatabaseStorage>(location)) << c.storage;
      EXPECT_EQ(std::get<DatabaseStorage>(location).uri, c.database) << c.storage;
    }
  }
}

TEST(StorageLocation, PasswordsAreRemovedFromShownUris) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u:secret@db:5432/jobs", "postgresql://u@db:5432/jobs"},
      {"postgresql://u@db/jobs", "postgresql://u@db/jobs"},
      {"postgresql://:secret@db/jobs", "postgresql://@db/jobs"},
      {"postgresql://u:se%40cret@db/jobs", "postgresql://u@db/jobs"},
      {"postgresql://db/jobs?password=secret", "postgresql://db/jobs"},
      {"postgresql://db/jobs?sslmode=require&PASSWORD=secret&application_name=x",
       "postgresql://db/jobs?sslmode=require&application_name=x"},
      {"postgresql://u:secret@db", "postgresql://u@db"},
      {"postgresql://u:secret@db?password=s2#frag", "postgresql://u@db#frag"},
      {"/plain/path", "/plain/path"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(without_password(uri), shown) << uri;
}

}  // namespace
}  // namespace drovar
