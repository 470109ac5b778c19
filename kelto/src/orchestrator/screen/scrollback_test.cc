/*
 * Checks the scrollback in two ways. One test applies the same random pushes and pops to a
 * scrollback and to a plain deque, then compares sizes, byte totals, texts, layouts and line ends.
 * The other pushes equal lines far past the capacity and compares memory use before and after.
 */
#include "orchestrator/screen/scrollback.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <utility>

namespace kelto::orchestrator {
namespace {

// How the test's lines end, told by their text.
LineEnd end_of(std::string_view text) {
  // Derived from the length, so the model need not store it: 141 bytes give wraps true and 41
  // blanks.
  return {text.size() % 2 == 1, static_cast<uint16_t>(text.size() % 100)};
}

void expect_end(const ScrolledLine& line, std::string_view text) {
  ASSERT_EQ(line.end.wraps, end_of(text).wraps);
  ASSERT_EQ(line.end.blanks, end_of(text).blanks);
}

// Random pushes and pops, lines from empty to larger than a block, against a plain list of lines.
TEST(Scrollback, KeepsTheNewestLinesInOrder) {
  for (const size_t capacity : {0u, 1u, 3u, 100u, 5000u}) {
    SCOPED_TRACE(testing::Message() << "capacity " << capacity);
    std::mt19937 random(static_cast<uint32_t>(capacity) + 1);
    const auto pick = [&](size_t n) {
      return std::uniform_int_distribution<size_t>(0, n - 1)(random);
    };
    Scrollback scrollback(capacity);
    std::deque<std::pair<std::string, std::string>> model;
    size_t model_text_bytes = 0;
    for (int step = 0; step < 20'000; ++step) {
      // Seven pushes to three pops add about 0.4 lines a step, some 8,000 over the run, enough to
      // fill even the capacity of 5,000.
      if (pick(10) < 7) {
        // The last size is at least 70,000, above the largest usual block of 65,536 bytes, so such
        // a line needs a block reserved for its own size.
        const size_t sizes[] = {0, 1 + pick(10), 40 + pick(120), 70'000 + pick(70'000)};
        const size_t size = pick(20) == 0 ? sizes[3] : sizes[pick(3)];
        std::string text(size, static_cast<char>('a' + step % 26));
        std::string layout = pick(4) == 0 ? std::string(1 + pick(80), '\x02') : std::string();
        if (pick(2) == 0) {
          scrollback.push(text, layout, end_of(text));
        } else {
          scrollback.push_built([&](std::string& t, std::string& l) {
            t = text;
            l = layout;
            return end_of(text);
          });
        }
        // With capacity 0 nothing is kept, so the model must stay empty and each later pop must
        // return false.
        if (capacity == 0) continue;
        if (model.size() == capacity) {
          model_text_bytes -= model.front().first.size();
          model.pop_front();
        }
        model_text_bytes += text.size();
        model.emplace_back(std::move(text), std::move(layout));
      } else {
        std::string text;
        std::string layout;
        const bool popped = scrollback.pop([&](ScrolledLine line) {
          // The views point into block bytes that pop() cuts off after this callback, so they are
          // copied here.
          text = line.text;
          layout = line.layout;
          expect_end(line, text);
        });
        ASSERT_EQ(popped, !model.empty());
        if (!popped) continue;
        ASSERT_EQ(text, model.back().first);
        ASSERT_EQ(layout, model.back().second);
        model_text_bytes -= text.size();
        model.pop_back();
      }
      ASSERT_EQ(scrollback.size(), model.size());
      ASSERT_EQ(scrollback.text_bytes(), model_text_bytes);
      // Comparing every line is slow, so it is done at intervals and on each of the last 99 steps.
      if (step % 97 == 0 || step > 19'900) {
        for (size_t i = 0; i < model.size(); ++i) {
          ASSERT_EQ(scrollback[i].text, model[i].first) << "line " << i << ", step " << step;
          ASSERT_EQ(scrollback[i].layout, model[i].second) << "line " << i << ", step " << step;
          expect_end(scrollback[i], model[i].first);
        }
      }
    }
  }
}

// Steady scrolling reuses what the lines it drops held.
TEST(Scrollback, MemoryStaysBoundedWhileScrolling) {
  Scrollback scrollback(1000);
  const std::string line(80, 'x');
  for (int i = 0; i < 5'000; ++i) scrollback.push(line);
  const size_t full = scrollback.memory_bytes();
  // The text alone takes 80,000 bytes; the limit of 160,000 leaves the rest for line records and
  // partly used blocks.
  EXPECT_LT(full, 1000u * 80 * 2);
  for (int i = 0; i < 100'000; ++i) scrollback.push(line);
  EXPECT_LE(scrollback.memory_bytes(), full + (64u << 10));
  EXPECT_EQ(scrollback.size(), 1000u);
  EXPECT_EQ(scrollback[999].text, line);
}

}  // namespace
}  // namespace kelto::orchestrator
