#include "app.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

namespace tallix {

struct ListingWorkers::Job {
  const std::function<std::string()>* build;
  std::string result;
  std::exception_ptr error;
  bool done = false;
};

ListingWorkers::ListingWorkers(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Nice 10 for this thread alone (Linux keeps a nice value per thread). Raising it needs
      // no privilege; when it fails the worker simply runs at the usual priority.
      [[maybe_unused]] int ignored =
          setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
      work();
    });
  }
}

ListingWorkers::~ListingWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::string ListingWorkers::run(const std::function<std::string()>& build) {
  if (threads_.empty()) return build();
  Job job{&build, {}, nullptr, false};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  wake_.notify_all();
  wake_.wait(lock, [&] { return job.done; });
  if (job.error) std::rethrow_exception(job.error);
  return std::move(job.result);
}

void ListingWorkers::work() {
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Queued jobs are finished even when stopping: their callers are waiting for them.
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
    }
    try {
      job->result = (*job->build)();
    } catch (...) {
      job->error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      job->done = true;
    }
    wake_.notify_all();
  }
}

}  // namespace tallix
