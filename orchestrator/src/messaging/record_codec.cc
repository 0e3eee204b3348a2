#include "messaging/record_codec.h"

#include <string>

#include "base/error.h"

namespace drovar {
namespace {

template <typename T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (8 * i))));
  }
}

template <typename T>
T read_le(std::string_view bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

}  // namespace

RecordWriter& RecordWriter::u32_le(std::uint32_t value) {
  append_le(bytes_, value);
  return *this;
}

RecordWriter& RecordWriter::u64_le(std::uint64_t value) {
  append_le(bytes_, value);
  return *this;
}

RecordWriter& RecordWriter::boolean(bool value) {
  bytes_.push_back(value ? '\x01' : '\x00');
  return *this;
}

RecordWriter& RecordWriter::text(std::string_view value) {
  u64_le(value.size());
  bytes_.append(value);
  return *this;
}

RecordWriter& RecordWriter::u128(U128 value) {
  u64_le(value.lo);
  return u64_le(value.hi);
}

std::string_view RecordReader::take(std::size_t count, const char* what) {
  std::size_t left = bytes_.size() - offset_;
  if (count > left) {
    throw Error("record ends inside " + std::string(what) + " at byte " + std::to_string(offset_) +
                ": " + std::to_string(count) + " bytes needed, " + std::to_string(left) + " left");
  }
  std::string_view field = bytes_.substr(offset_, count);
  offset_ += count;
  return field;
}

std::uint32_t RecordReader::u32_le() { return read_le<std::uint32_t>(take(4, "a 32-bit integer")); }

std::uint64_t RecordReader::u64_le() { return read_le<std::uint64_t>(take(8, "a 64-bit integer")); }

bool RecordReader::boolean() {
  std::size_t at = offset_;
  auto byte = static_cast<unsigned char>(take(1, "a boolean")[0]);
  if (byte > 1) {
    throw Error("invalid boolean byte " + std::to_string(byte) + " at byte " + std::to_string(at));
  }
  return byte == 1;
}

std::string RecordReader::text() {
  // The length is checked against what is left before anything is allocated,
  // so a corrupt length cannot ask for gigabytes.
  std::uint64_t length = u64_le();
  std::size_t left = bytes_.size() - offset_;
  if (length > left) {
    throw Error("record ends inside a text at byte " + std::to_string(offset_) + ": " +
                std::to_string(length) + " bytes needed, " + std::to_string(left) + " left");
  }
  return std::string(take(static_cast<std::size_t>(length), "a text"));
}

U128 RecordReader::u128() {
  U128 value;
  value.lo = u64_le();
  value.hi = u64_le();
  return value;
}

void RecordReader::finish() const {
  if (offset_ != bytes_.size()) {
    throw Error(std::to_string(bytes_.size() - offset_) + " trailing bytes after the record");
  }
}

}  // namespace drovar
