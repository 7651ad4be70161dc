/* Preloaded into the server by exit_test.py, to widen a race that is otherwise a matter of
 * microseconds: threads that still run while the process destroys its statics at exit.
 *
 * Every exit handler the program registers (its static destructors among them) is wrapped, so that
 * once the first of them runs, each free() on the exiting thread waits a millisecond first: a
 * container being destroyed then stays half freed for a while, and a thread that reads it in that
 * time reads freed memory (MALLOC_PERTURB_ makes that memory garbage). A process that ends without
 * running its exit handlers never slows down. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern void __libc_free(void* p);

typedef int (*cxa_atexit_fn)(void (*)(void*), void*, void*);

struct handler {
  void (*fn)(void*);
  void* arg;
};

enum { kMaxHandlers = 4096 };
static struct handler handlers[kMaxHandlers];
static atomic_int handler_count;
static atomic_int exiting_tid;

static void run_handler(void* p) {
  struct handler* h = p;
  atomic_store(&exiting_tid, (int)syscall(SYS_gettid));
  h->fn(h->arg);
}

int __cxa_atexit(void (*fn)(void*), void* arg, void* dso) {
  static cxa_atexit_fn real;
  if (real == NULL) real = (cxa_atexit_fn)dlsym(RTLD_NEXT, "__cxa_atexit");
  int i = atomic_fetch_add(&handler_count, 1);
  if (i >= kMaxHandlers) return real(fn, arg, dso);
  handlers[i].fn = fn;
  handlers[i].arg = arg;
  return real(run_handler, &handlers[i], dso);
}

void free(void* p) {
  int tid = atomic_load_explicit(&exiting_tid, memory_order_relaxed);
  if (p != NULL && tid != 0 && tid == (int)syscall(SYS_gettid)) {
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  __libc_free(p);
}
