#include "messaging/record_codec.h"

#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace drovar {
namespace {

using namespace std::string_literals;

TEST(RecordCodec, WritesEveryFieldLittleEndianInOrder) {
  std::string bytes = RecordWriter()
                          .u32_le(0x01020304)
                          .u64_le(0x0a0b0c0d0e0f1011)
                          .boolean(true)
                          .boolean(false)
                          .text("hé")
                          .u128({.hi = 0x2122232425262728, .lo = 0x3132333435363738})
                          .bytes();
  std::string expected =
      "\x04\x03\x02\x01"s                  // u32
      "\x11\x10\x0f\x0e\x0d\x0c\x0b\x0a"s  // u64
      "\x01\x00"s                          // booleans
      "\x03\x00\x00\x00\x00\x00\x00\x00"   // text length, in bytes of UTF-8
      "h\xc3\xa9"s
      "\x38\x37\x36\x35\x34\x33\x32\x31"s  // low half first
      "\x28\x27\x26\x25\x24\x23\x22\x21"s;
  EXPECT_EQ(bytes, expected);
}

TEST(RecordCodec, ReadsBackWhatWasWritten) {
  std::string bytes = RecordWriter()
                          .u32_le(0xffffffff)
                          .u64_le(0xffffffffffffffff)
                          .boolean(true)
                          .text(""s)
                          .text("a\0b"s)
                          .u128({.hi = 1, .lo = 2})
                          .bytes();
  RecordReader r(bytes);
  EXPECT_EQ(r.u32_le(), 0xffffffffu);
  EXPECT_EQ(r.u64_le(), 0xffffffffffffffffu);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(r.text(), "a\0b"s);
  EXPECT_EQ(r.u128(), (U128{.hi = 1, .lo = 2}));
  EXPECT_NO_THROW(r.finish());
}

// Each case reads one field from `bytes` and must fail with a message holding `expected`.
TEST(RecordCodec, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    void (*read)(RecordReader&);
    const char* expected;
  };
  const Case cases[] = {
      {"short u32", "\x01\x02\x03"s, [](RecordReader& r) { r.u32_le(); }, "3 left"},
      {"short u64", "\x01\x02\x03\x04\x05\x06\x07"s, [](RecordReader& r) { r.u64_le(); },
       "8 bytes needed, 7 left"},
      {"empty boolean", ""s, [](RecordReader& r) { r.boolean(); }, "inside a boolean"},
      {"boolean 2", "\x02"s, [](RecordReader& r) { r.boolean(); }, "invalid boolean byte 2"},
      {"text shorter than its length", "\x05\0\0\0\0\0\0\0abc"s, [](RecordReader& r) { r.text(); },
       "5 bytes needed, 3 left"},
      {"text with a huge length", "\xff\xff\xff\xff\xff\xff\xff\xff"s,
       [](RecordReader& r) { r.text(); }, "inside a text"},
      {"half a u128", "\x01\0\0\0\0\0\0\0"s, [](RecordReader& r) { r.u128(); }, "0 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader r(c.bytes);
    try {
      c.read(r);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(e.render().find(c.expected), std::string::npos) << e.render();
    }
  }
}

TEST(RecordCodec, FinishRefusesTrailingBytes) {
  std::string bytes = "\x07\0\0\0\xff"s;
  RecordReader r(bytes);
  EXPECT_EQ(r.u32_le(), 7u);
  try {
    r.finish();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "1 trailing bytes after the record");
  }
}

}  // namespace
}  // namespace drovar
