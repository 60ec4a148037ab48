#pragma once
// A few threads that TCP streams share for their cipher work: a batch of
// many records is cut into parts that the writer and idle workers take in
// turn. One AES unit per core caps a thread near 2.5 GB/s, about what a
// loopback connection carries, so a stream that keeps its cipher on one
// thread cannot go faster than that.
//
// Nothing waits for a worker to start: the caller of run() takes parts
// itself until none are left and then waits only for the parts a worker is
// running, so a pool that is busy, slow to wake or shut down costs the
// caller the parts it ran itself and no more.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace tolm_yro::stream::tcp {

class CipherPool {
 public:
  // Up to `workers` threads, started when a job first finds none idle.
  explicit CipherPool(size_t workers);
  // shutdown().
  ~CipherPool();
  CipherPool(const CipherPool&) = delete;
  CipherPool& operator=(const CipherPool&) = delete;

  // The process's pool: a quarter of the hardware's threads, at most 3,
  // none on a machine of fewer than 4. Joined when the process ends.
  static const std::shared_ptr<CipherPool>& shared();

  // Whether a job may find a worker (there are workers and no shutdown).
  bool helps() const;

  // Runs part(0) .. part(parts - 1), each exactly once, on this thread and
  // any worker free meanwhile; returns when all have run. `part` must not
  // throw.
  template <typename F>
  void run(size_t parts, F&& part) {
    run_parts(
        parts, [](void* f, size_t i) { (*static_cast<std::remove_reference_t<F>*>(f))(i); },
        const_cast<void*>(static_cast<const void*>(&part)));
  }

  // The workers finish the parts they run and are joined; jobs run on
  // their callers from then on.
  void shutdown();

 private:
  struct State;

  void run_parts(size_t parts, void (*fn)(void*, size_t), void* ctx);

  std::shared_ptr<State> state_;
};

}  // namespace tolm_yro::stream::tcp
