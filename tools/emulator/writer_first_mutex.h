// A reader-writer lock under which a waiting writer goes before readers that come after
// it. glibc's default (std::shared_mutex's) lets new readers in for as long as any
// reader holds the lock, so a steady stream of small calls would keep a snapshot's hold
// or a destroy waiting for ever. Elsewhere std::shared_mutex already queues fairly.
#pragma once

#if defined(__GLIBC__)
#  include <pthread.h>

#  include <system_error>
#else
#  include <shared_mutex>
#endif

namespace zentile::emulator {

class writer_first_mutex {
 public:
#if defined(__GLIBC__)
  writer_first_mutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int failed = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "rwlock");
  }
  ~writer_first_mutex() { pthread_rwlock_destroy(&lock_); }
  writer_first_mutex(const writer_first_mutex &) = delete;
  writer_first_mutex &operator=(const writer_first_mutex &) = delete;

  // Neither fails once the lock exists, short of a caller that already holds it.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
#else
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  void lock_shared() { lock_.lock_shared(); }
  void unlock_shared() { lock_.unlock_shared(); }

 private:
  std::shared_mutex lock_;
#endif
};

}  // namespace zentile::emulator
