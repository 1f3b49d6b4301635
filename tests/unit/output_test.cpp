#include "notifier/output.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it hands a service; only an
// exact match of both numbers makes standard error the journal's.
TEST(JournalStreamTest, NamesOnlyTheFileOfBothNumbers) {
  struct Case {
    std::string_view value;
    bool names;
  };
  constexpr dev_t kDevice = 8;
  constexpr ino_t kInode = 123456;
  const Case cases[] = {
      {"8:123456", true},   {"8:123457", false},   {"9:123456", false},
      {"123456:8", false},  {"8:", false},         {":123456", false},
      {"8123456", false},   {"", false},           {"8:123456:1", false},
      {"8:123456 ", false}, {" 8:123456", false},  {"+8:123456", false},
      {"-8:123456", false}, {"0x8:123456", false}, {"8:99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifier::journalStreamNames(c.value, kDevice, kInode), c.names)
        << "JOURNAL_STREAM=" << c.value;
  }
}

}  // namespace
