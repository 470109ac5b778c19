/*
 * Checks which ids are handed out after earlier runs, after record contents that give no usable
 * id, and without a record. Each test gets its own temporary file, which open_record() opens anew,
 * so only the file's contents pass from one Sessions to the next.
 */
#include "orchestrator/sessions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace kelto::orchestrator {
namespace {

// A file that stands for the lock file of one runtime directory, opened anew for each run.
class IdFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkstemp writes the final name over the X's.
    char name[] = "/tmp/kelto-ids-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  IdRecord open_record() const { return IdRecord(::open(path_.c_str(), O_RDWR | O_CLOEXEC)); }

  void write_text(const std::string& text) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::string path_;
};

TEST_F(IdFile, EachRunContinuesAfterTheIdsOfTheRunsBefore) {
  for (uint32_t run = 0; run < 3; ++run) {
    Sessions sessions;
    sessions.continue_ids(open_record());
    // Run 0 takes 1 and 2, run 1 takes 3 and 4, run 2 takes 5 and 6.
    EXPECT_EQ(sessions.take_id(), 2 * run + 1);
    EXPECT_EQ(sessions.take_id(), 2 * run + 2);
  }
}

TEST_F(IdFile, WhatHoldsNoIdStartsAtOne) {
  // The last text is a well-formed number, but no u32 follows it.
  for (const std::string& text : {std::string(), std::string("garbage\n"), std::string("-5\n"),
                                  std::to_string(std::numeric_limits<uint32_t>::max())}) {
    write_text(text);
    Sessions sessions;
    sessions.continue_ids(open_record());
    EXPECT_EQ(sessions.take_id(), 1u) << text;
  }
}

TEST(Ids, WithoutARecordTheyStartAtOne) {
  Sessions sessions;
  // No descriptor stands behind this record, so the second id shows that counting goes on in
  // memory.
  sessions.continue_ids(IdRecord(-1));
  EXPECT_EQ(sessions.take_id(), 1u);
  EXPECT_EQ(sessions.take_id(), 2u);
}

}  // namespace
}  // namespace kelto::orchestrator
