#include "base/runtime.hpp"

#include <pthread.h>

#include <algorithm>

#include <asio/this_coro.hpp>

namespace kadrel {

namespace {
// Names the calling thread as the system tools show it (15 characters at most), so that the
// program's own threads can be told from the libraries' ones, which otherwise inherit the
// program's name from the thread that started them.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

BlockingPool::BlockingPool(std::size_t limit, std::chrono::steady_clock::duration idle)
    : limit_(std::max<std::size_t>(1, limit)), idle_(idle) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(Job job) {
  std::unique_lock<std::mutex> held(mutex_);
  if (stopped_) return;  // dropped, as at stop
  queue_.push_back(std::move(job));
  if (waiting_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  join_retired(held);  // may let the lock go for a moment
  if (!stopped_ && threads_.size() < limit_) {
    threads_.emplace_back([this] {
      name_this_thread("kadrel-pool");
      serve();
    });
  }
}

void BlockingPool::serve() {
  std::unique_lock<std::mutex> held(mutex_);
  for (;;) {
    if (queue_.empty() && !stopped_) {
      ++waiting_;
      const bool woken = wake_.wait_for(held, idle_, [this] { return stopped_ || !queue_.empty(); });
      --waiting_;
      if (!woken) break;  // idle long enough: this thread ends
    }
    if (stopped_) return;  // stop() joins it
    Job job = std::move(queue_.front());
    queue_.pop_front();
    held.unlock();
    job();
    job = nullptr;  // the job's captures go before the lock is taken again
    held.lock();
  }
  // Hands its own handle over to be joined by the next post or by stop().
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
  if (it != threads_.end()) {
    retired_.push_back(std::move(*it));
    threads_.erase(it);
  }
}

void BlockingPool::join_retired(std::unique_lock<std::mutex>& held) {
  if (retired_.empty()) return;
  auto ended = std::move(retired_);
  retired_.clear();
  held.unlock();
  for (auto& thread : ended) thread.join();  // each has left serve() or is about to
  held.lock();
}

void BlockingPool::stop() {
  std::vector<std::thread> all;
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopped_ = true;
    all = std::move(threads_);
    threads_.clear();
    for (auto& thread : retired_) all.push_back(std::move(thread));
    retired_.clear();
    dropped = std::move(queue_);
    queue_.clear();
  }
  wake_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : all) {
    if (thread.get_id() == self) {
      thread.detach();  // stopped from one of its own jobs
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> held(mutex_);
  return threads_.size();
}

namespace {
unsigned worker_count(unsigned asked) { return asked == 0 ? Runtime::kDefaultWorkers : asked; }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : io_(static_cast<int>(worker_count(workers))),  // the number of threads that will run it
      work_(asio::make_work_guard(io_)),
      pool_(blocking == 0 ? 1 : blocking) {
  workers = worker_count(workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      name_this_thread("kadrel-runtime");
      io_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  pool_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kadrel
