// Lock annotations for Clang's thread safety analysis (-Wthread-safety), and the mutex types
// it can follow. A member written `T value_ GUARDED_BY(mu_);` may only be touched with `mu_`
// held; a function marked `REQUIRES(mu_)` only be called with it held. Other compilers ignore
// the annotations. `make check-threads` builds the sources with the analysis turned into errors.
//
// The analysis knows nothing of std::mutex or std::lock_guard, so guarded state uses Mutex (or
// SharedMutex) and MutexLock (or ReaderLock). A condition variable waits on `lock.native()` in
// a loop whose condition is written out, not in a predicate lambda: the analysis cannot see
// that a lambda runs with the lock held.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUENLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUENLO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUENLO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUENLO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUENLO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUENLO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUENLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUENLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUENLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUENLO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUENLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUENLO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUENLO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUENLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUENLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QUENLO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUENLO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quenlo {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. `native()` is for condition variables, which unlock and lock
// again inside their wait: the lock is held whenever the wait returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a stretch without the lock (a blocking call), ended by lock().
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope. A std::condition_variable_any may wait on it:
// the lock is held whenever the wait returns.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace quenlo
