/*
 * Checks a bounded queue that hands update notices from sending threads to a window thread. A send
 * either queues the notice and calls the poster, if one is set, or returns false and posts
 * nothing. tryTake then removes notices in sending order until none is left.
 */
#include "core/update_notice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

core::updateNotice notice(std::string text) { return core::updateNotice{nullptr, std::move(text)}; }

TEST(UpdateNoticeQueue, NinthNoticeIsDroppedWithoutPosting) {
  std::atomic<int> posts{0};
  core::UpdateNoticeQueue queue([&] { ++posts; });
  for (int i = 1; i <= 9; ++i) {
    // Nothing is taken inside this loop, so sends 1 to 8 fill the queue and the ninth returns
    // false, leaving posts at 8.
    EXPECT_EQ(queue.send(notice("aviso " + std::to_string(i))), i <= 8) << i;
    EXPECT_EQ(posts.load(), i <= 8 ? i : 8) << i;
  }
  EXPECT_EQ(queue.size(), 8u);

  // The window thread takes them one at a time, oldest first.
  for (int i = 1; i <= 8; ++i) {
    auto n = queue.tryTake();
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(n->text, "aviso " + std::to_string(i));
    EXPECT_EQ(n->release, nullptr);
  }
  EXPECT_FALSE(queue.tryTake());

  // Room again: accepted and posted.
  EXPECT_TRUE(queue.send(notice("depois")));
  EXPECT_EQ(posts.load(), 9);
}

TEST(UpdateNoticeQueue, PosterSetLaterAndPosterThatTakesAtOnce) {
  core::UpdateNoticeQueue queue;
  EXPECT_TRUE(queue.send(notice("sem janela")));  // no window yet: queued, nothing posted

  // A shell that handles the message synchronously, inside the post.
  std::vector<std::string> shown;
  // The poster re-enters the queue from inside send, so send must not hold a lock that tryTake
  // needs while posting.
  queue.setPoster([&] {
    while (auto n = queue.tryTake()) shown.push_back(n->text);
  });
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(queue.send(notice(std::to_string(i))));
  // One early notice plus 20 later ones; draining on each post keeps the limit of 8 out of reach.
  ASSERT_EQ(shown.size(), 21u);
  EXPECT_EQ(shown.front(), "sem janela");
  EXPECT_EQ(shown.back(), "19");
}

TEST(UpdateNoticeQueue, ConcurrentSendersNeverOverfill) {
  std::atomic<int> posts{0};
  std::atomic<int> accepted{0};
  core::UpdateNoticeQueue queue([&] { ++posts; });
  {
    // Leaving this scope joins the threads, so the counts below are final.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          if (queue.send(notice(std::to_string(t)))) ++accepted;
      });
  }
  // Of 200 attempts exactly 8 fit, whatever the interleaving, because nobody takes.
  EXPECT_EQ(accepted.load(), 8);
  EXPECT_EQ(posts.load(), 8);
  EXPECT_EQ(queue.size(), 8u);
}

}  // namespace
