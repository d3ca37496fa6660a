/*
 * Reads process figures from Linux /proc and POSIX clocks, and turns round-trip samples into one
 * JSON report line. read_stat parses a stat line into an array indexed by proc(5) field numbers.
 * for_each_child runs read_stat over every numeric /proc entry, keeping those whose parent field
 * is this pid, and hands them to a visitor that sums CPU ticks or peak memory. bench_print_report
 * takes the means, then sorts the caller's arrays through bench_median_p99, and reads both peaks
 * at the moment it is called.
 */
#include "bench_support.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The numeric fields of a stat line, numbered as in proc(5) (fields[4] is
 * the parent, fields[14] and fields[15] the CPU times, fields[22] the start
 * time). The command name, field 2, is in parentheses and may itself hold
 * spaces and parentheses, so counting starts after the last ")". */
enum { STAT_FIELDS = 53 };

/* Reads at most 4095 bytes in one go. After the last ")" the text is " S 1 ...", so +2 lands on
   the state letter and strchr finds the space before field 4. Each step parses the number after a
   space, then moves to the next space. Fields beyond the end of the line stay 0 from the memset.
   Example: "123 (a b) S 1 ..." gives fields[4] = 1. */
static int read_stat(const char* path, unsigned long long fields[STAT_FIELDS]) {
  char line[4096];
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  size_t length = fread(line, 1, sizeof line - 1, file);
  fclose(file);
  line[length] = '\0';
  char* cursor = strrchr(line, ')');
  if (!cursor) return -1;
  memset(fields, 0, sizeof(unsigned long long) * STAT_FIELDS);
  cursor += 2; /* the state, field 3, is a letter */
  cursor = strchr(cursor, ' ');
  for (int field = 4; field < STAT_FIELDS && cursor; ++field) {
    fields[field] = strtoull(cursor + 1, NULL, 10);
    cursor = strchr(cursor + 1, ' ');
  }
  return 0;
}

/* Example: 250 ticks at 100 per second give 2500 ms; -1 when sysconf cannot report the tick rate. */
static double ticks_to_ms(unsigned long long ticks) {
  long per_second = sysconf(_SC_CLK_TCK);
  return per_second > 0 ? (double)ticks * 1e3 / (double)per_second : -1;
}

/* Calls visit for each direct child of this process with its pid text. */
typedef void (*child_visitor)(const char* pid, const unsigned long long* fields, void* data);

/* Only direct children are visited, not their descendants. Non-numeric entries such as "self" are
   skipped, and so is any process whose stat cannot be read, for instance one that ended during the
   scan. */
static void for_each_child(child_visitor visit, void* data) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  const unsigned long long self = (unsigned long long)getpid();
  struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    if (!isdigit((unsigned char)entry->d_name[0])) continue;
    char path[300];
    unsigned long long fields[STAT_FIELDS];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    if (read_stat(path, fields) != 0 || fields[4] != self) continue;
    visit(entry->d_name, fields, data);
  }
  closedir(proc);
}

double bench_process_age_ms(void) {
  unsigned long long fields[STAT_FIELDS];
  if (read_stat("/proc/self/stat", fields) != 0) return -1;
  /* Field 22 is the start time in ticks since boot. Example: 1500 ticks at 100 per second is 15000
     ms; with the boot-time clock at 15123.4 ms, the age is 123.4 ms. */
  double start_ms = ticks_to_ms(fields[22]);
  if (start_ms < 0) return -1;
  /* The kernel counts the start time on the boot-time clock. */
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6 - start_ms;
}

long long bench_monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

long long bench_process_cpu_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static double vm_hwm_mib(const char* status_path) {
  char line[256];
  FILE* file = fopen(status_path, "r");
  if (!file) return -1;
  double mib = -1;
  while (fgets(line, sizeof line, file)) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      /* Example: "VmHWM:   204800 kB" gives 200 MiB. A missing line leaves -1. */
      mib = strtod(line + 6, NULL) / 1024.0; /* the value is in kB */
      break;
    }
  }
  fclose(file);
  return mib;
}

double bench_peak_rss_mib(void) { return vm_hwm_mib("/proc/self/status"); }

static void add_peak_rss(const char* pid, const unsigned long long* fields, void* data) {
  (void)fields;
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  double mib = vm_hwm_mib(path);
  /* Only positive figures are added, so a child whose status has no VmHWM line, or cannot be read,
     contributes nothing. */
  if (mib > 0) *(double*)data += mib;
}

double bench_children_peak_rss_mib(void) {
  double total = 0;
  for_each_child(add_peak_rss, &total);
  return total;
}

static void add_cpu(const char* pid, const unsigned long long* fields, void* data) {
  (void)pid;
  *(unsigned long long*)data += fields[14] + fields[15];
}

double bench_children_cpu_ms(void) {
  unsigned long long ticks = 0;
  for_each_child(add_cpu, &ticks);
  return ticks_to_ms(ticks);
}

static int compare_doubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Example: [9,1,3,2] sorts to [1,2,3,9], giving a median of (2+3)/2 = 2.5 and a rank of
   (396+99)/100 = 4, so p99 is 9. With 200 values the rank is 198. */
void bench_median_p99(double* values, size_t count, double* median, double* p99) {
  *median = 0;
  *p99 = 0;
  if (count == 0) return;
  qsort(values, count, sizeof *values, compare_doubles);
  *median = count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
  size_t rank = (count * 99 + 99) / 100; /* ceil(0.99 n), 1-based */
  *p99 = values[rank - 1];
}

static double mean_of(const double* values, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += values[i];
  return count ? sum / (double)count : 0;
}

void bench_print_report(const struct bench_report* report) {
  double median = 0, p99 = 0, gap_median = 0, gap_p99 = 0;
  /* Means are taken before bench_median_p99 reorders the arrays; the sum does not depend on order
     anyway. */
  const double mean = mean_of(report->samples_ms, report->sample_count);
  const double gap_mean = mean_of(report->arrival_gaps_ms, report->arrival_gap_count);
  const double calls = (double)report->ping_count;
  const double cpu_per_call = calls > 0 ? report->ui_cpu_ms / calls : 0;
  const double helpers_cpu_per_call = calls > 0 ? report->helpers_cpu_ms / calls : 0;
  const double ui_peak = bench_peak_rss_mib();
  const double helpers_peak = bench_children_peak_rss_mib();
  bench_median_p99(report->samples_ms, report->sample_count, &median, &p99);
  bench_median_p99(report->arrival_gaps_ms, report->arrival_gap_count, &gap_median, &gap_p99);
  /* Samples and gaps are in ms and printed as microseconds. The "ipcNative" figures come from the
     arrival gaps on this process's clock, the "ipc" figures from the page's own round trips.
     extra_json follows a comma. */
  printf("{\"program\":\"%s\",\"startToFirstCallMs\":%.1f,\"mainToFirstCallMs\":%.1f,"
         "\"peakRssMiB\":%.1f,\"helpersPeakRssMiB\":%.1f,\"totalPeakRssMiB\":%.1f,"
         "\"ipcNativeMedianUs\":%.0f,\"ipcNativeP99Us\":%.0f,\"ipcNativeMeanUs\":%.0f,"
         "\"ipcMedianUs\":%.0f,\"ipcP99Us\":%.0f,\"ipcMeanUs\":%.0f,\"samples\":%zu,"
         "\"uiCpuPerCallUs\":%.1f,\"helpersCpuPerCallUs\":%.1f,\"firstCallAtMs\":%.1f%s%s}\n",
         report->program, report->start_to_first_call_ms, report->main_to_first_call_ms,
         ui_peak, helpers_peak, ui_peak + helpers_peak, gap_median * 1e3, gap_p99 * 1e3,
         gap_mean * 1e3, median * 1e3, p99 * 1e3, mean * 1e3, report->sample_count,
         cpu_per_call * 1e3, helpers_cpu_per_call * 1e3, report->first_call_at_ms,
         report->extra_json ? "," : "", report->extra_json ? report->extra_json : "");
  /* Flushed here, since a caller may end with _exit, which would drop unflushed stdio output. */
  fflush(stdout);
}
