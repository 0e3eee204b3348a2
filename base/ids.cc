#include "base/ids.h"

#include <array>
#include <cstdint>
#include <random>


namespace drovar {
namespace {

std::mt19937_64& rng() {
  // One generator per thread, seeded from the OS, so no lock is needed.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

constexpr char kHex[] = "0123456789abcdef";

std::array<std::uint8_t, 16> uuid_bytes() {
  std::array<std::uint8_t, 16> b{};
  std::uint64_t hi = rng()(), lo = rng()();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(hi >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (8 * i));
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return b;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string uuid_v4_simple() {
  auto b = uuid_bytes();
  return hex(b.data(), b.size());
}

std::string uuid_v4() {
  std::string s = uuid_v4_simple();
  for (std::size_t pos : {8, 13, 18, 23}) s.insert(pos, 1, '-');
  return s;
}

std::string random_alnum(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out(n, ' ');
  for (auto& c : out) c = kChars[pick(rng())];
  return out;
}


}  // namespace drovar
