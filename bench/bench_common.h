/* SPDX-License-Identifier: MIT */
/* What the floor program and the Lua host share: the connection settings, the clocks, the
 * result line, and the texts of the statements every implementation sends. */
#ifndef OSTREL_BENCH_COMMON_H
#define OSTREL_BENCH_COMMON_H

#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <mysql.h>

/* Under `valgrind --tool=callgrind --collect-atstart=no` (bench/run --callgrind) only the
 * measured part is counted; elsewhere this does nothing. */
#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#endif
#endif
#ifndef BENCH_TOGGLE_COLLECT
#define BENCH_TOGGLE_COLLECT() ((void)0)
#endif

/* The connection settings, from the same environment variables as the tests. */
static inline const char *bench_setting(const char *name, const char *fallback) {
  char key[64];
  snprintf(key, sizeof key, "OSTREL_TEST_%s", name);
  const char *value = getenv(key);
  return value != NULL && value[0] != '\0' ? value : fallback;
}

/* A connected client handle, or exit(1) with the client's message. */
static inline MYSQL *bench_connect(void) {
  MYSQL *client = mysql_init(NULL);
  if (client == NULL) {
    fprintf(stderr, "bench: out of memory\n");
    exit(1);
  }
  const char *port = bench_setting("PORT", "3306");
  if (mysql_real_connect(client, bench_setting("HOST", "127.0.0.1"), bench_setting("USER", "ostrel"),
                         bench_setting("PASSWORD", NULL), bench_setting("DATABASE", "ostrel_test"),
                         (unsigned int)atoi(port), NULL, 0) == NULL) {
    fprintf(stderr, "bench: cannot connect: %s\n", mysql_error(client));
    exit(1);
  }
  return client;
}

static inline double bench_wall(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* User plus system CPU seconds of this process. */
static inline double bench_cpu(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/* The peak resident set of this process in KiB (VmHWM), or the rusage figure. */
static inline long bench_peak_rss_kb(void) {
  FILE *status = fopen("/proc/self/status", "r");
  long kb = -1;
  if (status != NULL) {
    char line[256];
    while (fgets(line, sizeof line, status) != NULL)
      if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
    fclose(status);
  }
  if (kb < 0) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    kb = usage.ru_maxrss;
  }
  return kb;
}

/* One line per measured round; bench/report.lua reads these. */
static inline void bench_print_result(const char *workload, const char *impl, const char *host,
                               double wall, double cpu, double rows, double bytes, double check) {
  printf("RESULT %s %s %s %.6f %.6f %ld %.0f %.0f %.0f\n", workload, impl, host, wall, cpu,
         bench_peak_rss_kb(), rows, bytes, check);
  fflush(stdout);
}

/* The key of the i-th (0-based) point query: a walk over every id of the table in a scattered
 * order (7919 is prime, so the first `rows` keys are all distinct). */
/* How T1 reads a column of the given type, as a typed connection does: 'i' an integer, 'r' a
 * floating-point number, 't' text. */
static inline char bench_value_kind(enum enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY: case MYSQL_TYPE_SHORT: case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG: case MYSQL_TYPE_LONGLONG: return 'i';
    case MYSQL_TYPE_FLOAT: case MYSQL_TYPE_DOUBLE: return 'r';
    default: return 't';
  }
}

static inline long bench_key(long i, long rows) { return (long)((i * 7919L) % rows) + 1; }

#define BENCH_POINT_QUERY "SELECT * FROM %s WHERE id = %ld"

/* The W3 statement; workloads.lua formats the same text (the byte counts compare them). Each
 * process inserts into a table of its own, bench_insert_<pid in 7 digits>, so that runs side
 * by side (bench/run --callgrind, or two benchmarks on one server) cannot collide and every
 * statement has the same length in every program. */
#define BENCH_INSERT_STATEMENT                                                                  \
  "INSERT INTO %s (id, name, amount, created, note, flag, ratio, code) VALUES "               \
  "(%ld, 'u%ld', %ld.%02ld, '2024-01-01 12:00:00', 'note %ld', %ld, %ld.5, 'C%07ld')"

/* The prepared forms of the W2/W4 point query and of the W3 insert (W2p, W3p, W4p, W3m). */
#define BENCH_POINT_STATEMENT "SELECT * FROM %s WHERE id = ?"
#define BENCH_INSERT_PREPARED                                                                   \
  "INSERT INTO %s (id, name, amount, created, note, flag, ratio, code) VALUES "                \
  "(?, ?, ?, ?, ?, ?, ?, ?)"

/* The rows W3m sends in one batch: the module's own limit for executemany (its byte limit,
 * 1 MiB, is far above what 1000 of these rows take). */
#define BENCH_BATCH_ROWS 1000

static inline void bench_insert_table(char *out, size_t size) {
  snprintf(out, size, "bench_insert_%07ld", (long)getpid());
}

static inline int bench_format_insert(char *out, size_t size, const char *table, long i) {
  return snprintf(out, size, BENCH_INSERT_STATEMENT, table, i, i * 7 % 100003, i % 100000,
                  i % 100, i, i % 100, i % 1000, i);
}

/* The values of the i-th W3 row as the prepared forms bind them: id, flag and ratio as numbers,
 * the rest as text (the amount too: a DECIMAL, exact). workloads.lua makes the same ones. */
typedef struct {
  long long id, flag;
  double ratio;
  char name[16], amount[24], note[24], code[16];
  unsigned long name_length, amount_length, note_length, code_length;
} BenchRow;

#define BENCH_CREATED "2024-01-01 12:00:00"

static inline void bench_make_row(BenchRow *row, long i) {
  row->id = i;
  row->flag = i % 100;
  row->ratio = (double)(i % 1000) + 0.5;
  row->name_length = (unsigned long)snprintf(row->name, sizeof row->name, "u%ld", i * 7 % 100003);
  row->amount_length =
      (unsigned long)snprintf(row->amount, sizeof row->amount, "%ld.%02ld", i % 100000, i % 100);
  row->note_length = (unsigned long)snprintf(row->note, sizeof row->note, "note %ld", i);
  row->code_length = (unsigned long)snprintf(row->code, sizeof row->code, "C%07ld", i);
}

/* What a prepared W3 row counts as in the byte figure: its texts, and 8 bytes per number. */
static inline double bench_row_bytes(const BenchRow *row) {
  return (double)(row->name_length + row->amount_length + strlen(BENCH_CREATED) +
                  row->note_length + row->code_length + 3 * 8);
}

#endif
