#include "mesh/wire.h"

#include <utility>

#include "base/error.h"

namespace drovar::mesh {
namespace {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { big_endian(v, 2); }
  void u32(std::uint32_t v) { big_endian(v, 4); }
  void u64(std::uint64_t v) { big_endian(v, 8); }
  void id(const ActorId& v) {
    u64(v.hi);
    u64(v.lo);
  }
  void text(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    out_.append(v);
  }
  std::string take() { return std::move(out_); }

 private:
  void big_endian(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>(v >> (8 * i) & 0xff));
  }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(big_endian(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(big_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(big_endian(4)); }
  std::uint64_t u64() { return big_endian(8); }
  ActorId id() {
    ActorId v;
    v.hi = u64();
    v.lo = u64();
    return v;
  }
  std::string text() {
    std::uint32_t n = u32();
    need(n);
    std::string v(in_.substr(0, n));
    in_.remove_prefix(n);
    return v;
  }
  // A list count, checked against what is left so that a corrupt count cannot
  // make the decoder reserve gigabytes: every entry takes at least one byte.
  std::uint32_t count() {
    std::uint32_t n = u32();
    if (n > in_.size()) throw Error("list of " + std::to_string(n) + " entries does not fit");
    return n;
  }
  void finish() const {
    if (!in_.empty()) throw Error(std::to_string(in_.size()) + " bytes left over");
  }

 private:
  void need(std::size_t n) const {
    if (in_.size() < n) throw Error("truncated");
  }
  std::uint64_t big_endian(int bytes) {
    need(bytes);
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(in_[i]);
    in_.remove_prefix(bytes);
    return v;
  }
  std::string_view in_;
};

void write_members(Writer& w, const std::vector<MemberEntry>& members) {
  w.u32(static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    w.id(m.id);
    w.text(m.address);
  }
}

void write_names(Writer& w, const std::vector<NameEntry>& names) {
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    w.text(n.name);
    w.id(n.actor);
    w.id(n.node);
  }
}

std::vector<MemberEntry> read_members(Reader& r) {
  std::vector<MemberEntry> members(r.count());
  for (auto& m : members) {
    m.id = r.id();
    m.address = r.text();
  }
  return members;
}

std::vector<NameEntry> read_names(Reader& r) {
  std::vector<NameEntry> names(r.count());
  for (auto& n : names) {
    n.name = r.text();
    n.actor = r.id();
    n.node = r.id();
  }
  return names;
}

}  // namespace

std::string encode_frame(const Frame& f) {
  Writer w;
  w.u32(0);  // the length, filled in below
  w.u8(static_cast<std::uint8_t>(f.kind));
  switch (f.kind) {
    case FrameKind::kJoin:
    case FrameKind::kHello:
      w.u16(f.version);
      w.id(f.sender);
      w.text(f.address);
      break;
    case FrameKind::kWelcome:
      w.id(f.sender);
      write_members(w, f.members);
      write_names(w, f.names);
      break;
    case FrameKind::kState:
      write_members(w, f.members);
      write_names(w, f.names);
      break;
    case FrameKind::kLeave: break;
    case FrameKind::kAsk:
      w.u64(f.request_id);
      w.id(f.actor);
      w.text(f.actor_name);
      w.text(f.message.type_tag);
      w.text(f.message.bytes);
      break;
    case FrameKind::kReply:
      w.u64(f.request_id);
      w.u8(f.ok ? 1 : 0);
      if (f.ok) {
        w.text(f.message.type_tag);
        w.text(f.message.bytes);
      } else {
        w.text(f.error);
      }
      break;
  }
  std::string out = w.take();
  std::uint32_t body = static_cast<std::uint32_t>(out.size() - kFrameHeaderBytes);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(body >> (8 * (3 - i)) & 0xff);
  return out;
}

std::uint32_t decode_frame_length(const unsigned char* header) {
  return std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
         std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
}

Frame decode_frame_body(std::string_view body) {
  return with_context("decode mesh frame", [&] {
    Reader r(body);
    Frame f;
    std::uint8_t kind = r.u8();
    switch (kind) {
      case static_cast<std::uint8_t>(FrameKind::kJoin):
      case static_cast<std::uint8_t>(FrameKind::kHello):
        f.kind = static_cast<FrameKind>(kind);
        f.version = r.u16();
        f.sender = r.id();
        f.address = r.text();
        break;
      case static_cast<std::uint8_t>(FrameKind::kWelcome):
        f.kind = FrameKind::kWelcome;
        f.sender = r.id();
        f.members = read_members(r);
        f.names = read_names(r);
        break;
      case static_cast<std::uint8_t>(FrameKind::kState):
        f.kind = FrameKind::kState;
        f.members = read_members(r);
        f.names = read_names(r);
        break;
      case static_cast<std::uint8_t>(FrameKind::kLeave): f.kind = FrameKind::kLeave; break;
      case static_cast<std::uint8_t>(FrameKind::kAsk):
        f.kind = FrameKind::kAsk;
        f.request_id = r.u64();
        f.actor = r.id();
        f.actor_name = r.text();
        f.message.type_tag = r.text();
        f.message.bytes = r.text();
        break;
      case static_cast<std::uint8_t>(FrameKind::kReply):
        f.kind = FrameKind::kReply;
        f.request_id = r.u64();
        f.ok = r.u8() != 0;
        if (f.ok) {
          f.message.type_tag = r.text();
          f.message.bytes = r.text();
        } else {
          f.error = r.text();
        }
        break;
      default: throw Error("unknown frame kind " + std::to_string(kind));
    }
    r.finish();
    return f;
  });
}

}  // namespace drovar::mesh
