/* SPDX-License-Identifier: MIT */
/* The floor: each workload over the client library alone, no Lua (S1 is W1 streamed: each row
 * read from the server as it is fetched, mysql_use_result instead of mysql_store_result). Also makes the data
 * (once: a table that exists with the right row count and tag is reused) and tells the
 * row and byte counts every implementation must report.
 *
 *   bench-floor setup  TABLE ROWS
 *   bench-floor expect WORKLOAD TABLE ROWS N
 *   bench-floor run    WORKLOAD TABLE ROWS N
 */
#include "bench_common.h"

#define DATA_TAG "ostrel bench data v2"

/* The sum of the lengths of every non-NULL value of a row, as the server computes it. */
#define ROW_BYTES                                                                    \
  "LENGTH(id) + LENGTH(name) + LENGTH(amount) + LENGTH(created) + IFNULL(LENGTH(note), 0)" \
  " + LENGTH(flag) + LENGTH(ratio) + LENGTH(code)"

#define COLUMNS                                                                       \
  "(id INT NOT NULL PRIMARY KEY, name VARCHAR(64) NOT NULL, amount DECIMAL(12,2) NOT NULL," \
  " created DATETIME NOT NULL, note TEXT NULL, flag TINYINT NOT NULL, ratio DOUBLE NOT NULL," \
  " code CHAR(8) NOT NULL)"

static void run_sql(MYSQL *client, const char *sql) {
  if (mysql_real_query(client, sql, strlen(sql)) != 0) {
    fprintf(stderr, "bench-floor: %s\n  in: %s\n", mysql_error(client), sql);
    exit(1);
  }
}

/* The first row of a query, as text; exits on failure or no row. */
static MYSQL_RES *query_row(MYSQL *client, const char *sql, MYSQL_ROW *row) {
  run_sql(client, sql);
  MYSQL_RES *result = mysql_store_result(client);
  if (result == NULL || (*row = mysql_fetch_row(result)) == NULL) {
    fprintf(stderr, "bench-floor: no row from: %s\n", sql);
    exit(1);
  }
  return result;
}

static void setup(MYSQL *client, const char *table, long rows) {
  char sql[2048];
  snprintf(sql, sizeof sql,
           "SELECT (SELECT TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA ="
           " DATABASE() AND TABLE_NAME = '%s') = '%s'",
           table, DATA_TAG);
  MYSQL_ROW row;
  MYSQL_RES *result = query_row(client, sql, &row);
  int tagged = row[0] != NULL && strcmp(row[0], "1") == 0;
  mysql_free_result(result);
  if (tagged) {
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
    result = query_row(client, sql, &row);
    long count = atol(row[0]);
    mysql_free_result(result);
    if (count == rows) {
      fprintf(stderr, "bench: reusing %s (%ld rows)\n", table, rows);
      goto insert_table;
    }
  }
  fprintf(stderr, "bench: generating %s (%ld rows)\n", table, rows);
  snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s", table);
  run_sql(client, sql);
  snprintf(sql, sizeof sql, "CREATE TABLE %s " COLUMNS " ENGINE=InnoDB COMMENT='%s'", table,
           DATA_TAG);
  run_sql(client, sql);
  /* Deterministic: every value is a function of the sequence number. The note is 0-200
   * bytes (0-40 for every other row), NULL for one row in five: about 120 bytes a row. */
  snprintf(sql, sizeof sql,
           "INSERT INTO %s SELECT seq,"
           " CONCAT('user-', seq * 7 %% 100003, '-', LEFT(MD5(seq), seq %% 24)),"
           " (seq * 7919 %% 10000000) / 100,"
           " '2020-01-01 00:00:00' + INTERVAL (seq * 7 %% 157680000) SECOND,"
           " IF(seq %% 5 = 2, NULL,"
           "    LEFT(REPEAT(MD5(seq * 3), 7), seq * 13 %% IF(seq %% 2 = 0, 41, 201))),"
           " CAST(seq %% 256 AS SIGNED) - 128,"
           " (seq %% 100000) / 8,"
           " CONCAT('C', LPAD(seq %% 10000000, 7, '0'))"
           " FROM seq_1_to_%ld",
           table, rows);
  run_sql(client, sql);
insert_table:
  /* The model of each W3 process's own table. */
  run_sql(client, "CREATE TABLE IF NOT EXISTS bench_insert " COLUMNS " ENGINE=InnoDB");
}

/* Prints EXPECT workload rows bytes check: what the server says the workload must see. */
static void expect(MYSQL *client, const char *workload, const char *table, long rows, long n) {
  char sql[2048];
  if (strncmp(workload, "W1", 2) == 0 || strncmp(workload, "S1", 2) == 0)
    snprintf(sql, sizeof sql, "SELECT COUNT(*), SUM(" ROW_BYTES "), 0 FROM %s", table);
  else if (strcmp(workload, "W2") == 0)
    snprintf(sql, sizeof sql,
             "SELECT COUNT(*), SUM(" ROW_BYTES "), 0 FROM %s"
             " JOIN (SELECT seq * 7919 %% %ld + 1 AS k FROM seq_0_to_%ld) AS point_keys ON id = k",
             table, rows, n - 1);
  else if (strcmp(workload, "W3") == 0)
    snprintf(sql, sizeof sql, "SELECT %ld, -1, %ld", n, n);
  else if (strcmp(workload, "W4") == 0)
    snprintf(sql, sizeof sql,
             "SELECT %ld, %ld * SUM(LENGTH(COLUMN_NAME)), -1 FROM information_schema.COLUMNS"
             " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '%s'",
             n, n, table);
  else {
    fprintf(stderr, "bench-floor: unknown workload %s\n", workload);
    exit(2);
  }
  MYSQL_ROW row;
  MYSQL_RES *result = query_row(client, sql, &row);
  printf("EXPECT %s %s %s %s\n", workload, row[0], row[1], row[2]);
  mysql_free_result(result);
}

/* Reads every row of result, touching each value's length; adds to rows and bytes. */
static void drain(MYSQL_RES *result, double *rows, double *bytes) {
  unsigned int columns = mysql_num_fields(result);
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(result)) != NULL) {
    const unsigned long *lengths = mysql_fetch_lengths(result);
    unsigned long sum = 0;
    for (unsigned int i = 0; i < columns; ++i)
      if (row[i] != NULL) sum += lengths[i];
    *bytes += (double)sum;
    *rows += 1;
  }
}

static MYSQL_RES *store(MYSQL *client) {
  MYSQL_RES *result = mysql_store_result(client);
  if (result == NULL) {
    fprintf(stderr, "bench-floor: %s\n", mysql_error(client));
    exit(1);
  }
  return result;
}

static MYSQL_RES *use(MYSQL *client) {
  MYSQL_RES *result = mysql_use_result(client);
  if (result == NULL) {
    fprintf(stderr, "bench-floor: %s\n", mysql_error(client));
    exit(1);
  }
  return result;
}

static void run(MYSQL *client, const char *workload, const char *table, long rows, long n) {
  char sql[512], insert_table[64];
  double count = 0, bytes = 0, check = 0;
  bench_insert_table(insert_table, sizeof insert_table);
  if (strcmp(workload, "W3") == 0) {
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s", insert_table);
    run_sql(client, sql);
    snprintf(sql, sizeof sql, "CREATE TABLE %s LIKE bench_insert", insert_table);
    run_sql(client, sql);
    mysql_autocommit(client, 0);
  }
  double wall0 = bench_wall(), cpu0 = bench_cpu();
  BENCH_TOGGLE_COLLECT();
  if (strncmp(workload, "W1", 2) == 0) {
    int length = snprintf(sql, sizeof sql, "SELECT * FROM %s", table);
    if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
    MYSQL_RES *result = store(client);
    drain(result, &count, &bytes);
    mysql_free_result(result);
  } else if (strncmp(workload, "S1", 2) == 0) {
    int length = snprintf(sql, sizeof sql, "SELECT * FROM %s", table);
    if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
    MYSQL_RES *result = use(client);
    drain(result, &count, &bytes);
    if (mysql_errno(client) != 0) {
      fprintf(stderr, "bench-floor: %s\n", mysql_error(client));
      exit(1);
    }
    mysql_free_result(result);
  } else if (strcmp(workload, "W2") == 0) {
    for (long i = 0; i < n; ++i) {
      int length = snprintf(sql, sizeof sql, BENCH_POINT_QUERY, table, bench_key(i, rows));
      if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
      MYSQL_RES *result = store(client);
      drain(result, &count, &bytes);
      mysql_free_result(result);
    }
  } else if (strcmp(workload, "W3") == 0) {
    for (long i = 1; i <= n; ++i) {
      int length = bench_format_insert(sql, sizeof sql, insert_table, i);
      if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
      count += (double)mysql_affected_rows(client);
      bytes += length;
    }
    if (mysql_commit(client) != 0) run_sql(client, "COMMIT");
  } else if (strcmp(workload, "W4") == 0) {
    for (long i = 0; i < n; ++i) {
      int length = snprintf(sql, sizeof sql, BENCH_POINT_QUERY, table, bench_key(i, rows));
      if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
      MYSQL_RES *result = store(client);
      unsigned int columns = mysql_num_fields(result);
      const MYSQL_FIELD *fields = mysql_fetch_fields(result);
      unsigned long names = 0, types = 0;
      for (unsigned int c = 0; c < columns; ++c) {
        names += fields[c].name_length;
        types += (unsigned long)fields[c].type + fields[c].length;
      }
      bytes += (double)names;
      check += (double)(types & 1);
      count += 1;
      mysql_free_result(result);
    }
    check = -1;
  } else {
    fprintf(stderr, "bench-floor: unknown workload %s\n", workload);
    exit(2);
  }
  BENCH_TOGGLE_COLLECT();
  double wall = bench_wall() - wall0, cpu = bench_cpu() - cpu0;
  if (strcmp(workload, "W3") == 0) {
    MYSQL_ROW row;
    mysql_autocommit(client, 1);
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", insert_table);
    MYSQL_RES *result = query_row(client, sql, &row);
    check = atof(row[0]);
    mysql_free_result(result);
    snprintf(sql, sizeof sql, "DROP TABLE %s", insert_table);
    run_sql(client, sql);
  }
  bench_print_result(workload, "floor", "C", wall, cpu, count, bytes, check);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench-floor setup TABLE ROWS | expect|run WORKLOAD TABLE ROWS N\n");
    return 2;
  }
  MYSQL *client = bench_connect();
  if (strcmp(argv[1], "setup") == 0)
    setup(client, argv[2], atol(argv[3]));
  else if (argc >= 6 && strcmp(argv[1], "expect") == 0)
    expect(client, argv[2], argv[3], atol(argv[4]), atol(argv[5]));
  else if (argc >= 6 && strcmp(argv[1], "run") == 0)
    run(client, argv[2], argv[3], atol(argv[4]), atol(argv[5]));
  else {
    fprintf(stderr, "bench-floor: bad arguments\n");
    return 2;
  }
  mysql_close(client);
  return 0;
}
