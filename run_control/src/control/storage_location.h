// What a control root names: a directory on this machine, or a PostgreSQL
// database that many stores on many hosts share.
//
//   /srv/sink, relative/dir, file:///srv/sink, file://localhost/srv/a%20b
//       a directory (percent-escapes decoded; only the local host may be named)
//   postgresql://user@db.example/jobs, postgres://…, postgresql:///jobs?service=x
//       a database, handed to libpq as written (it reads a password from the
//       URI, PGPASSWORD, ~/.pgpass or a PGSERVICE entry)
//
// Any other scheme is refused, naming what is supported. A URI may carry a
// password: anything shown to a person goes through without_password() first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace drovar {

struct LocalStorage {
  std::filesystem::path root;
};
struct DatabaseStorage {
  std::string uri;  // as given, password and all: for libpq only
};
using StorageLocation = std::variant<LocalStorage, DatabaseStorage>;

// Throws Error: "unsupported storage URI scheme `s3` in `s3://b/x`: a control
// root is a directory path, a file:// URI or a postgresql:// URI", and for
// malformed file:// URIs. Messages show the URI without its password.
StorageLocation parse_storage_location(std::string_view storage);

// `uri` with any password removed: the one in the user part
// ("postgresql://u:secret@h/db" -> "postgresql://u@h/db") and any `password`
// parameter of the query. Text that is not a URI is returned unchanged.
std::string without_password(std::string_view uri);

}  // namespace drovar
