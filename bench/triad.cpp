// The bandwidth reference of the benchmarks: STREAM's triad, a[i] = b[i] + s * c[i],
// split into equal contiguous parts over a pool of threads. The benchmark runner
// compiles it with g++ -O3 -march=native into a shared library and calls it through
// ctypes (which releases the GIL during the call).
//
// triad(a, b, c, s, n, threads, streaming) runs one triad and returns 0; with streaming
// set, the stores bypass the caches (non-temporal), so the output is not read before
// it is written. The threads claim chunks of 32768 elements from a shared counter, so
// that one thread held up by other work on the machine delays the triad by a chunk,
// not by its whole share. The pool keeps its threads between calls; they sleep on a
// condition variable while idle, so that they take no core from the code measured
// beside them. One caller at a time.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace {

void triad_part(double* a, const double* b, const double* c, double s, size_t n, bool streaming) {
#if defined(__AVX__)
    if (streaming) {
        size_t i = 0;
        // Scalar stores up to the first 32-byte boundary of the output.
        while (i < n && (reinterpret_cast<uintptr_t>(a + i) & 31) != 0) {
            a[i] = b[i] + s * c[i];
            ++i;
        }
        const __m256d vs = _mm256_set1_pd(s);
        for (; i + 4 <= n; i += 4) {
            __m256d vb = _mm256_loadu_pd(b + i);
            __m256d vc = _mm256_loadu_pd(c + i);
            _mm256_stream_pd(a + i, _mm256_add_pd(vb, _mm256_mul_pd(vs, vc)));
        }
        for (; i < n; ++i) a[i] = b[i] + s * c[i];
        _mm_sfence();
        return;
    }
#else
    (void)streaming;
#endif
    for (size_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
}

constexpr size_t CHUNK = 32768;  // elements; a multiple of a 64-byte line

struct Task {
    double* a;
    const double* b;
    const double* c;
    double s;
    size_t n;
    int parts;
    bool streaming;
    std::atomic<size_t>* next;

    void run() const {
        for (;;) {
            size_t lo = next->fetch_add(CHUNK, std::memory_order_relaxed);
            if (lo >= n) return;
            size_t hi = std::min(n, lo + CHUNK);
            triad_part(a + lo, b + lo, c + lo, s, hi - lo, streaming);
        }
    }
};

class Pool {
  public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    void run(const Task& task) {
        int helpers = task.parts - 1;
        while (static_cast<int>(workers_.size()) < helpers) {
            int id = static_cast<int>(workers_.size()) + 1;
            uint64_t seen = generation_;  // a new thread takes part from the next task on
            workers_.emplace_back([this, id, seen] { work(id, seen); });
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            task_ = task;
            pending_.store(helpers, std::memory_order_relaxed);
            ++generation_;
        }
        if (helpers > 0) wake_.notify_all();
        task.run();
        if (helpers > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
        }
    }

  private:
    void work(int id, uint64_t seen) {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                task = task_;
            }
            if (id < task.parts) {
                task.run();
                if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_.notify_one();
                }
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Task task_{};
    uint64_t generation_ = 0;
    std::atomic<int> pending_{0};
    bool stop_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

extern "C" int triad(double* a, const double* b, const double* c, double s, size_t n, int threads,
                     int streaming) {
    if (threads < 1) return -1;
    if (threads == 1) {
        triad_part(a, b, c, s, n, streaming != 0);
        return 0;
    }
    std::atomic<size_t> next{0};
    Task task{a, b, c, s, n, threads, streaming != 0, &next};
    pool().run(task);
    return 0;
}

extern "C" int triad_streaming_supported() {
#if defined(__AVX__)
    return 1;
#else
    return 0;
#endif
}
