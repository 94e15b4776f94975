#include "features/quit_flush.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace lumen::features {
namespace {

// Hooks that record what the flush asks for, so a test plays the page's answer and the timer itself.
struct Recorder {
  std::vector<std::function<void()>> page_answers;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  int quits = 0;

  QuitFlush::Hooks hooks() {
    QuitFlush::Hooks h;
    h.flush_page = [this](std::function<void()> done) { page_answers.push_back(std::move(done)); };
    h.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      timers.emplace_back(delay, std::move(work));
    };
    h.quit = [this] { ++quits; };
    return h;
  }
};

TEST(QuitFlush, EndsOnceThePageAnswersAndOnlyOnceHoweverOftenItIsAsked) {
  Recorder r;
  QuitFlush flush(r.hooks());
  flush.request();
  flush.request();  // a second signal, or the close button after the tray's Quit
  ASSERT_EQ(r.page_answers.size(), 1u) << "the page is asked once";
  EXPECT_EQ(r.quits, 0) << "the loop must keep running while the page saves";
  EXPECT_TRUE(flush.requested());
  EXPECT_FALSE(flush.finished());
  r.page_answers[0]();
  EXPECT_EQ(r.quits, 1);
  EXPECT_TRUE(flush.finished());
  // The bound passing afterwards changes nothing.
  ASSERT_EQ(r.timers.size(), 1u);
  r.timers[0].second();
  EXPECT_EQ(r.quits, 1);
}

TEST(QuitFlush, APageThatNeverAnswersCannotKeepTheProgramAlive) {
  Recorder r;
  QuitFlush flush(r.hooks());
  flush.request();
  ASSERT_EQ(r.timers.size(), 1u);
  EXPECT_EQ(r.timers[0].first, QuitFlush::kBound);
  EXPECT_LE(QuitFlush::kBound, std::chrono::seconds(10));
  r.timers[0].second();
  EXPECT_EQ(r.quits, 1);
  r.page_answers[0]();  // a late answer
  EXPECT_EQ(r.quits, 1);

  // Without a page to ask, the program ends at once.
  Recorder bare;
  QuitFlush::Hooks hooks = bare.hooks();
  hooks.flush_page = nullptr;
  QuitFlush alone(std::move(hooks));
  alone.request();
  EXPECT_EQ(bare.quits, 1);
}

}  // namespace
}  // namespace lumen::features
