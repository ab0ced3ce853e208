// CPU time and voluntary context switches (each one a wait that put a thread
// to sleep, so a wake-up later) of every thread of this process so far: the
// benchmarks print them per request beside their ratios.
#pragma once

#include <sys/resource.h>

struct Usage {
  double cpu_us = 0, waits = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return {us(u.ru_utime) + us(u.ru_stime), double(u.ru_nvcsw)};
  }
  Usage& operator+=(const Usage& o) {
    cpu_us += o.cpu_us;
    waits += o.waits;
    return *this;
  }
  Usage operator-(const Usage& o) const { return {cpu_us - o.cpu_us, waits - o.waits}; }
};
