#pragma once
// What the call layer needs from whatever runs it: a place to queue work that may block (a
// method handler). The event loop implements it; tests can run tasks inline.
namespace rpc {

// Work that may block, run after the runner has handled its I/O.
class Task {
 public:
  virtual ~Task() = default;
  // Runs on the runner's thread, or on a thread the runner was taken from when run() stalled.
  virtual void run() = 0;
  // Runs on the runner's current thread, always after run().
  virtual void complete() = 0;
};

class TaskRunner {
 public:
  // Queues `t`: run() and then complete() are called once each, after the current event.
  virtual void enqueue_task(Task* t) = 0;
  // The same for a task that may run long (a large request's handler): it may wait behind the
  // ordinary ones.
  virtual void enqueue_heavy_task(Task* t) { enqueue_task(t); }
  // Bracket the CPU-bound part of a heavy task (a large message's decoding, say), from
  // whichever thread runs it: the runner lets only as many run at once as it has CPUs, and the
  // others wait their turn, so that heavy tasks crowd neither each other nor the loops off the
  // CPUs. A handler's own code runs outside, free to block.
  virtual void begin_heavy_work() {}
  virtual void end_heavy_work() {}
  class HeavyWork {
   public:
    explicit HeavyWork(TaskRunner& runner) : runner_(runner) { runner_.begin_heavy_work(); }
    ~HeavyWork() { runner_.end_heavy_work(); }
    HeavyWork(const HeavyWork&) = delete;
    HeavyWork& operator=(const HeavyWork&) = delete;

   private:
    TaskRunner& runner_;
  };

 protected:
  ~TaskRunner() = default;
};

}  // namespace rpc
