#include "control/storage_location.h"

#include <cctype>
#include <optional>

#include "base/error.h"

namespace drovar {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text, std::string_view uri) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    // A NUL would cut the path short where the operating system reads it.
    if (hi < 0 || lo < 0 || hi * 16 + lo == 0) {
      throw Error("invalid percent-escape in storage URI `" + std::string(uri) + "`");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The scheme of "scheme://…", or nothing for a plain path.
std::optional<std::string_view> uri_scheme(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, sep);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return scheme;
}

std::string lowercase(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

LocalStorage local_from_file_uri(std::string_view storage, std::size_t scheme_size) {
  std::string_view rest = storage.substr(scheme_size + 3);
  // file://HOST/path: only the local host may be named.
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") {
    throw Error("storage URI `" + std::string(storage) + "` names host `" + std::string(host) +
                "`: only local file:// URIs are served");
  }
  if (slash == std::string_view::npos) {
    throw Error("storage URI `" + std::string(storage) + "` has no path");
  }
  return {percent_decoded(rest.substr(slash), storage)};
}

}  // namespace

StorageLocation parse_storage_location(std::string_view storage) {
  auto scheme = uri_scheme(storage);
  if (!scheme) return LocalStorage{std::string(storage)};
  std::string name = lowercase(*scheme);
  if (name == "file") return local_from_file_uri(storage, scheme->size());
  if (name == "postgresql" || name == "postgres") return DatabaseStorage{std::string(storage)};
  throw Error("unsupported storage URI scheme `" + std::string(*scheme) + "` in `" +
              without_password(storage) +
              "`: a control root is a directory path, a file:// URI or a postgresql:// URI");
}

std::string without_password(std::string_view uri) {
  auto sep = uri.find("://");
  if (!uri_scheme(uri)) return std::string(uri);
  std::string out(uri.substr(0, sep + 3));
  std::string_view rest = uri.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'; its user part at its
  // last '@' (a password may hold an escaped '@' only, but be generous).
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    out.append(user.substr(0, user.find(':')));
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (authority_end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(authority_end);
  auto query = tail.find('?');
  out.append(tail.substr(0, query));
  if (query == std::string_view::npos) return out;
  // Keep every parameter but `password`, in order.
  std::string_view params = tail.substr(query + 1);
  std::string_view fragment;
  if (auto hash = params.find('#'); hash != std::string_view::npos) {
    fragment = params.substr(hash);
    params = params.substr(0, hash);
  }
  std::string kept;
  while (true) {
    auto amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    if (lowercase(param.substr(0, param.find('='))) != "password" && !param.empty()) {
      kept.append(kept.empty() ? "" : "&").append(param);
    }
    if (amp == std::string_view::npos) break;
    params = params.substr(amp + 1);
  }
  if (!kept.empty()) out.append("?").append(kept);
  out.append(fragment);
  return out;
}

}  // namespace drovar
