// The compact binary layout of the messages that processes of a run exchange
// through the mesh.
//
// A record is a flat sequence of fields with no framing of its own (the mesh
// frames each message): unsigned integers little-endian, a boolean as one byte
// 0 or 1, text as its byte length (64-bit little-endian) followed by the bytes,
// and a 128-bit value as 16 bytes little-endian, low half first. The writer
// appends fields in order; the reader takes them in the same order and refuses
// a record that ends early or, once finish() is called, one that goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace drovar {

// A 128-bit value as two halves, e.g. a mesh actor id.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const U128&) const = default;
};

class RecordWriter {
 public:
  RecordWriter& u32_le(std::uint32_t value);
  RecordWriter& u64_le(std::uint64_t value);
  RecordWriter& boolean(bool value);
  RecordWriter& text(std::string_view value);
  RecordWriter& u128(U128 value);

  // Room for `size` bytes in all: a record carrying a large text is built
  // in one allocation instead of doubling its way there.
  RecordWriter& reserve(std::size_t size) {
    bytes_.reserve(size);
    return *this;
  }

  // The record written so far.
  const std::string& bytes() const { return bytes_; }
  std::string take() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads fields from a record it does not own: `bytes` must outlive the reader.
// Every read throws Error when the record ends before the field does.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t u32_le();
  std::uint64_t u64_le();
  // Throws Error for any byte other than 0 or 1.
  bool boolean();
  std::string text();
  U128 u128();

  // Throws Error when bytes are left after the last field read.
  void finish() const;

 private:
  std::string_view take(std::size_t count, const char* what);

  std::string_view bytes_;
  std::size_t offset_ = 0;
};

}  // namespace drovar
