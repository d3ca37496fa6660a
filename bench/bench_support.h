/* Measurements shared by the two bench programs, so that both take their
 * figures the same way: process age, peak memory, and the statistics and
 * report line of the round-trip samples. Plain C, callable from C++. */
#ifndef KESTRUNE_BENCH_SUPPORT_H
#define KESTRUNE_BENCH_SUPPORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds since the kernel created this process (its fork, before exec
 * and the dynamic loader), from the start time in /proc/self/stat. That start
 * time comes in clock ticks (usually 10 ms) and is rounded down, so the age
 * reads up to one tick high, alike for every program. -1 when unreadable. */
double bench_process_age_ms(void);

/* A CLOCK_MONOTONIC reading in nanoseconds, for intervals within the process. */
long long bench_monotonic_ns(void);

/* CPU time of this whole process (every thread) in nanoseconds. */
long long bench_process_cpu_ns(void);

/* Peak resident set size (VmHWM) of this process in MiB; -1 when unreadable. */
double bench_peak_rss_mib(void);

/* The summed VmHWM, in MiB, of this process's direct children (the web
 * engine's helper processes). 0 when there are none. */
double bench_children_peak_rss_mib(void);

/* The summed CPU time (user and system), in ms, of this process's direct
 * children so far, in clock ticks (usually 10 ms). */
double bench_children_cpu_ms(void);

/* The median (mean of the two middle values for an even count) and the
 * nearest-rank 99th percentile. Sorts the values in place. Both 0 for none. */
void bench_median_p99(double* values, size_t count, double* median, double* p99);

struct bench_report {
  const char* program;
  double start_to_first_call_ms; /* process start to the first IPC request */
  double main_to_first_call_ms;  /* main() entry to the first IPC request */
  double first_call_at_ms;       /* the page's own clock at its first call */
  double* samples_ms;            /* round trips measured by the page */
  size_t sample_count;
  double* arrival_gaps_ms;       /* gaps between consecutive requests, native clock */
  size_t arrival_gap_count;
  double ui_cpu_ms;              /* this process's CPU time from the first ping to the report */
  double helpers_cpu_ms;         /* the same for the engine's helper processes */
  size_t ping_count;             /* pings, each followed by one more request */
  const char* extra_json;        /* more members ("\"a\":1,\"b\":2"), or NULL */
};

/* Prints the report as one line of JSON on standard output (with the peak
 * memory read now, and the extra members last) and flushes it. Sorts both
 * sample arrays in place. */
void bench_print_report(const struct bench_report* report);

#ifdef __cplusplus
}
#endif

#endif
