#include "dravik_utils/sync/futex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using dravik_utils::sync::futex::Parker;
using dravik_utils::sync::futex::WordLock;

TEST(ParkerTest, UnparkBeforeParkIsKept) {
    Parker parker;
    parker.unpark();
    parker.unpark();  // tokens do not add up
    parker.park();    // returns at once
    std::atomic<bool> woken{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        woken.store(true);
        parker.unpark();
    });
    parker.park();  // the second park sleeps until the thread's unpark
    EXPECT_TRUE(woken.load());
    waker.join();
}

// try_lock takes only a free lock, held or contended; a lock it took is held like any other.
TEST(WordLockTest, TryLockTakesOnlyAFreeLock) {
    WordLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lock();  // sleeps: the word becomes contended
        taken.store(true);
        lock.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(taken.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(WordLockTest, ResetInChildFreesAHeldLock) {
    WordLock lock;
    lock.lock();
    lock.reset_in_child();
    lock.lock();  // would sleep forever if the reset had not freed it
    lock.unlock();
}

}  // namespace
