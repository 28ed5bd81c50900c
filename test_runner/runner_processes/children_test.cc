/*
 * Exercises the child set and the start bracket through their public functions, mostly with
 * made-up pids and once with a real process. The set is global to the process and several tests
 * compare its whole content or count, so each test removes the children it adds. The real child
 * shows that looking at an end, reaping it and leaving the set are three separate steps.
 */
#include "test_runner/runner_processes/children.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace test_runner {
namespace {

using namespace std::chrono_literals;

// The pids in the set, in slot order.
std::vector<int> children_in_set() {
  std::vector<int> pids;
  // The visitor is a plain function pointer, so the lambda captures nothing and the vector travels
  // through the context pointer.
  for_each_child(
      [](int pid, int, void* out) { static_cast<std::vector<int>*>(out)->push_back(pid); }, &pids);
  return pids;
}

// A child that sleeps for a minute unless it is killed; -1 when it cannot start.
int start_sleeper() {
  // posix_spawn takes pointers to non-const char, hence the writable arrays. The path is absolute,
  // so the empty environment does not matter.
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) == 0 ? pid : -1;
}

TEST(Children, TheSetHoldsWhatWasAddedUntilItIsRemovedBeyondOneChunk) {
  // More than one chunk of slots, with pids no process has (the set never signals on its own).
  std::vector<int> added;
  // A chunk has 64 slots: of these 100 pids the first 64 fill the built-in chunk and the other 36
  // go to an appended one.
  for (int pid = 4'000'000; pid < 4'000'100; ++pid) {
    ASSERT_TRUE(add_child(pid));
    added.push_back(pid);
  }
  std::vector<int> seen = children_in_set();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, added);
  for (const int pid : added) remove_child(pid);
  remove_child(4'000'000);  // no longer in it: nothing happens
  EXPECT_TRUE(children_in_set().empty());
}

TEST(Children, AMarkStaysWithItsChildUntilItIsRemoved) {
  struct Row {
    const char* what;
    ChildMark mark;
  };
  const Row rows[] = {{"ended", ChildMark::Ended}, {"signalled", ChildMark::Signalled}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    constexpr int kPid = 4'100'000;
    ASSERT_TRUE(add_child(kPid));
    EXPECT_EQ(child_mark(kPid), ChildMark::None);
    EXPECT_TRUE(mark_child(kPid, row.mark));
    // Either mark bit blocks a further mark, so in the "ended" row a later Signalled is refused
    // and Ended stays.
    EXPECT_FALSE(mark_child(kPid, ChildMark::Signalled)) << "marked once only";
    EXPECT_EQ(child_mark(kPid), row.mark);
    EXPECT_EQ(children_in_set(), std::vector<int>{kPid}) << "the walk sees the pid alone";
    EXPECT_EQ(remove_child(kPid), row.mark);
    EXPECT_EQ(child_mark(kPid), ChildMark::None);
    EXPECT_FALSE(mark_child(kPid, row.mark)) << "a removed child cannot be marked";
    EXPECT_EQ(remove_child(kPid), ChildMark::None);
  }
}

TEST(Children, AChildThatLeadsAGroupIsSignalledThroughIt) {
  ASSERT_TRUE(add_child(4'200'000, true));
  ASSERT_TRUE(add_child(4'200'001, false));
  // The mark and the group flag share the slot's integer with the pid; the walk below must still
  // give the negative target once the mark is set.
  EXPECT_TRUE(mark_child(4'200'000, ChildMark::Signalled));
  std::vector<std::pair<int, int>> seen;
  for_each_child(
      [](int pid, int target, void* out) {
        static_cast<std::vector<std::pair<int, int>>*>(out)->emplace_back(pid, target);
      },
      &seen);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, int>>{{4'200'000, -4'200'000}, {4'200'001, 4'200'001}}));
  EXPECT_EQ(child_mark(4'200'000), ChildMark::Signalled);
  EXPECT_EQ(remove_child(4'200'000), ChildMark::Signalled);
  EXPECT_EQ(remove_child(4'200'001), ChildMark::None);
}

TEST(Children, HasEndedLooksWithoutReaping) {
  const int pid = start_sleeper();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(add_child(pid));
  EXPECT_FALSE(has_ended(pid));
  EXPECT_EQ(count_running_children(), 1U);
  // kill() can return before the child has ended, so the loop polls until the end shows.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  while (!has_ended(pid)) ::usleep(1000);
  // The child is still in the set here; the count drops because it has ended.
  EXPECT_EQ(count_running_children(), 0U);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid) << "the look reaped the child";
  EXPECT_TRUE(has_ended(pid)) << "a reaped child has nothing left to wait for";
  // Reaping does not touch the set, so the entry has to be removed separately.
  remove_child(pid);
}

TEST(Children, ARefusedStartIsNoStartUnderWay) {
  // The start is counted before the refusal is asked for, so a refusal must take the count back.
  // It holds no lock, and no end_spawn may follow.
  EXPECT_FALSE(begin_spawn([] { return true; }));
  EXPECT_EQ(spawns_under_way(), 0);
  EXPECT_FALSE(is_spawning_on_this_thread());
  ASSERT_TRUE(begin_spawn([] { return false; }));
  EXPECT_EQ(spawns_under_way(), 1);
  EXPECT_TRUE(is_spawning_on_this_thread());
  end_spawn();
  EXPECT_EQ(spawns_under_way(), 0);
  await_spawns(10s);  // returns at once
}

}  // namespace
}  // namespace test_runner
