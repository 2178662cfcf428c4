/* SPDX-License-Identifier: MIT */
/* The floor: each workload over the client library alone, no Lua (the prepared ones through its
 * prepared-statement interface, prepared once, as the Lua workloads use theirs; S1 is W1
 * streamed: each row read from the server as it is fetched, mysql_use_result instead of
 * mysql_store_result). Also makes the data
 * (once: a table that exists with the right row count and tag is reused) and tells the
 * row and byte counts every implementation must report.
 *
 *   bench-floor setup  TABLE ROWS
 *   bench-floor expect WORKLOAD TABLE ROWS N
 *   bench-floor run    WORKLOAD TABLE ROWS N
 */
#include "bench_common.h"

/* Does one job per process against one server: builds the data table, asks the server what a
   workload must see, or times that workload. main connects and passes the handle on; setup has to
   come first, since run clones its insert table from the model table that setup creates. run
   accumulates count, bytes and check while the clock runs and prints them beside the times, and
   expect prints the server's figures for the same three. Helpers that talk to the server exit on
   failure, so a result line appears only after every step has succeeded. */
#define DATA_TAG "ostrel bench data v2"

/* The sum of the lengths of every non-NULL value of a row, as the server computes it. */
#define ROW_BYTES                                                                    \
  "LENGTH(id) + LENGTH(name) + LENGTH(amount) + LENGTH(created) + IFNULL(LENGTH(note), 0)" \
  " + LENGTH(flag) + LENGTH(ratio) + LENGTH(code)"

/* Shared by the data table and the insert model. The order of the columns matters: setup's INSERT
   ... SELECT names no columns, so its expressions must follow this order. The ranges fit the
   generated values too: flag runs from -128 to 127, and code is a C plus seven digits, exactly 8
   characters. */
#define COLUMNS                                                                       \
  "(id INT NOT NULL PRIMARY KEY, name VARCHAR(64) NOT NULL, amount DECIMAL(12,2) NOT NULL," \
  " created DATETIME NOT NULL, note TEXT NULL, flag TINYINT NOT NULL, ratio DOUBLE NOT NULL," \
  " code CHAR(8) NOT NULL)"

/* Does not fetch a result, so after a query the caller must take it before sending another
   statement. */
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
  /* mysql_store_result also gives NULL for a statement that produces no result set, so only
     queries belong here. The row points into the result: callers read it first and free the result
     afterwards. */
  if (result == NULL || (*row = mysql_fetch_row(result)) == NULL) {
    fprintf(stderr, "bench-floor: no row from: %s\n", sql);
    exit(1);
  }
  return result;
}

static void setup(MYSQL *client, const char *table, long rows) {
  char sql[2048];
  /* The inner SELECT yields NULL when the table does not exist, so the outer one still returns
     exactly one row: NULL for no table, 0 for another comment, 1 for a match. Changing the
     generated values without changing DATA_TAG would let an old table with the same row count be
     reused. */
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
      /* Skips only the generation; the model table is still created if it is absent. */
      goto insert_table;
    }
  }
  fprintf(stderr, "bench: generating %s (%ld rows)\n", table, rows);
  snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s", table);
  run_sql(client, sql);
  /* COLUMNS becomes part of the format string here, so a percent sign added to it would have to be
     doubled. */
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
  /* seq_1_to_N is a virtual table of MariaDB's Sequence engine, giving one row per number. For seq
     = 1 the name is 'user-7-' plus one MD5 digit, amount 79.19, created seven seconds after the
     start of 2020, the note 13 characters long, flag -127, ratio 0.125 and code C0000001. For seq
     = 2 the note is NULL. */
  run_sql(client, sql);
insert_table:
  /* The model of each W3 process's own table. */
  run_sql(client, "CREATE TABLE IF NOT EXISTS bench_insert " COLUMNS " ENGINE=InnoDB");
}

/* Prints EXPECT workload rows bytes check: what the server says the workload must see. */
static void expect(MYSQL *client, const char *workload, const char *table, long rows, long n) {
  char sql[2048];
  /* Each branch selects three figures in the order rows, bytes, check. W1, S1 and W3 match by
     prefix, so their variants share one expectation; the others must match exactly. The W2 query
     repeats the formula of bench_key: with 5 rows and n = 3 the keys are 1, 5 and 4. When n
     exceeds the row count keys repeat, and the join counts a row once per repetition, as the
     workload does. */
  if (strncmp(workload, "W1", 2) == 0 || strncmp(workload, "S1", 2) == 0)
    snprintf(sql, sizeof sql, "SELECT COUNT(*), SUM(" ROW_BYTES "), 0 FROM %s", table);
  else if (strcmp(workload, "T1") == 0)
    snprintf(sql, sizeof sql,
             "SELECT COUNT(*), SUM(LENGTH(name) + LENGTH(amount) + LENGTH(created)"
             " + IFNULL(LENGTH(note), 0) + LENGTH(code)), SUM(id + flag + ratio) FROM %s",
             table);
  else if (strcmp(workload, "W2") == 0 || strcmp(workload, "W2p") == 0)
    snprintf(sql, sizeof sql,
             "SELECT COUNT(*), SUM(" ROW_BYTES "), 0 FROM %s"
             " JOIN (SELECT seq * 7919 %% %ld + 1 AS k FROM seq_0_to_%ld) AS point_keys ON id = k",
             table, rows, n - 1);
  else if (strncmp(workload, "W3", 2) == 0)
    snprintf(sql, sizeof sql, "SELECT %ld, -1, %ld", n, n);
  else if (strcmp(workload, "W4") == 0 || strcmp(workload, "W4p") == 0)
    snprintf(sql, sizeof sql,
             "SELECT %ld, %ld * SUM(LENGTH(COLUMN_NAME)), -1 FROM information_schema.COLUMNS"
             " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '%s'",
             n, n, table);
  else {
    fprintf(stderr, "bench-floor: unknown workload %s\n", workload);
    /* Status 2 means a wrong call, while failures reported by the server or client library exit
       with 1. */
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
  /* NULL ends the loop both at the last row and, for a streamed result, on a read error. drain
     cannot tell the two apart, so run checks mysql_errno after the S1 drain. */
  while ((row = mysql_fetch_row(result)) != NULL) {
    /* The lengths belong to the row just fetched and have to be asked for again after each fetch. */
    const unsigned long *lengths = mysql_fetch_lengths(result);
    unsigned long sum = 0;
    for (unsigned int i = 0; i < columns; ++i)
      if (row[i] != NULL) sum += lengths[i];
    *bytes += (double)sum;
    *rows += 1;
  }
}

/* drain for T1: the integer and floating-point columns read as numbers (as a typed
 * connection reads them, the text whole or it stays text) and summed into check, the other
 * columns' lengths into bytes. */
static void drain_typed(MYSQL_RES *result, double *rows, double *bytes, double *check) {
  unsigned int columns = mysql_num_fields(result);
  const MYSQL_FIELD *fields = mysql_fetch_fields(result);
  char kinds[64];
  /* The kind depends only on the column's type, so it is settled once per result and not once per
     value. */
  for (unsigned int i = 0; i < columns && i < sizeof kinds; ++i) kinds[i] = bench_value_kind(fields[i].type);
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(result)) != NULL) {
    const unsigned long *lengths = mysql_fetch_lengths(result);
    unsigned long sum = 0;
    double numbers = 0;
    for (unsigned int i = 0; i < columns; ++i) {
      if (row[i] == NULL) continue;
      char *end;
      if (kinds[i] == 'i') {
        long long v = strtoll(row[i], &end, 10);
        /* The number counts only if the parse stopped exactly at the value's end. The continue
           then keeps its length out of sum, so a value adds to check or to bytes, never to both. */
        if (end == row[i] + lengths[i]) { numbers += (double)v; continue; }
      } else if (kinds[i] == 'r') {
        double v = strtod(row[i], &end);
        if (end == row[i] + lengths[i]) { numbers += v; continue; }
      }
      /* Reached by text columns and by numbers that did not parse whole. A DECIMAL such as amount
         is of kind 't', so its length counts here, matching the LENGTH(amount) in expect's T1
         query. */
      sum += lengths[i];
    }
    *bytes += (double)sum;
    *check += numbers;
    *rows += 1;
  }
}

/* Call only after a statement that returns rows, for then NULL can only mean failure. The whole
   result is copied into client memory, and the caller frees it. */
static MYSQL_RES *store(MYSQL *client) {
  MYSQL_RES *result = mysql_store_result(client);
  if (result == NULL) {
    fprintf(stderr, "bench-floor: %s\n", mysql_error(client));
    exit(1);
  }
  return result;
}

static MYSQL_STMT *prepare(MYSQL *client, const char *sql) {
  MYSQL_STMT *stmt = mysql_stmt_init(client);
  /* The order of the test matters: with no handle, the prepare is skipped and the message below
     must not ask the handle for its error. */
  if (stmt == NULL || mysql_stmt_prepare(stmt, sql, (unsigned long)strlen(sql)) != 0) {
    fprintf(stderr, "bench-floor: %s\n  in: %s\n", stmt ? mysql_stmt_error(stmt) : "no memory", sql);
    exit(1);
  }
  return stmt;
}

/* Takes any nonzero value as failure. It reads the error from the handle, so it has to follow the
   failing call directly, before another call on the same statement replaces the message. */
static void stmt_check(MYSQL_STMT *stmt, int failed) {
  if (failed) {
    fprintf(stderr, "bench-floor: %s\n", mysql_stmt_error(stmt));
    exit(1);
  }
}

/* The result binds of a prepared point query: each column as text, into a buffer wider than
 * any of its values (64 bytes at least: the client library formats numbers to the width). */
#define MAX_COLUMNS 16
/* The binds hold pointers to lengths and nulls in this same struct, so it must stay where it is
   while the statement fetches; a copy would still point into the first one. The buffers are heap
   memory, released by free_results. */
typedef struct {
  MYSQL_BIND binds[MAX_COLUMNS];
  unsigned long lengths[MAX_COLUMNS];
  my_bool nulls[MAX_COLUMNS];
  char *buffers[MAX_COLUMNS];
  unsigned int columns;
} ResultBinds;

/* Works on a statement that is prepared but not yet executed, because the metadata is known from
   the prepare on. One call therefore serves all n executions. */
static void bind_results(MYSQL_STMT *stmt, ResultBinds *r) {
  MYSQL_RES *metadata = mysql_stmt_result_metadata(stmt);
  const MYSQL_FIELD *fields = mysql_fetch_fields(metadata);
  r->columns = mysql_num_fields(metadata);
  memset(r->binds, 0, sizeof r->binds);
  for (unsigned int c = 0; c < r->columns && c < MAX_COLUMNS; ++c) {
    /* One byte more than the column's declared length, between 64 and 65536: a length of 11 gives
       64, 256 gives 257, and 65535 or more gives 65536. A value longer than its buffer is fetched
       as truncated, which run_point_statement accepts. */
    unsigned long size = fields[c].length + 1 > 64 ? fields[c].length + 1 : 64;
    if (size > 65536) size = 65536;
    r->buffers[c] = malloc(size);
    r->binds[c].buffer_type = MYSQL_TYPE_STRING;
    r->binds[c].buffer = r->buffers[c];
    r->binds[c].buffer_length = size;
    r->binds[c].length = &r->lengths[c];
    r->binds[c].is_null = &r->nulls[c];
  }
  mysql_free_result(metadata);
  stmt_check(stmt, mysql_stmt_bind_result(stmt, r->binds));
}

/* Uses the same bound as bind_results, so it frees just the buffers allocated there. Call it once
   the statement no longer fetches into them. */
static void free_results(ResultBinds *r) {
  for (unsigned int c = 0; c < r->columns && c < MAX_COLUMNS; ++c) free(r->buffers[c]);
}

/* W2p, W4p: the point query prepared once, its key bound, then executed n times. */
static void run_point_statement(MYSQL *client, const char *workload, const char *table,
                                long rows, long n, double *count, double *bytes, double *check) {
  char sql[512];
  snprintf(sql, sizeof sql, BENCH_POINT_STATEMENT, table);
  MYSQL_STMT *stmt = prepare(client, sql);
  long long key = 0;
  MYSQL_BIND param;
  memset(&param, 0, sizeof param);
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  /* The statement keeps this address and reads key at each execute, so storing a new key in the
     loop is enough and no rebinding is needed. */
  param.buffer = &key;
  stmt_check(stmt, mysql_stmt_bind_param(stmt, &param));
  ResultBinds r;
  bind_results(stmt, &r);
  const int metadata_only = strcmp(workload, "W4p") == 0;
  for (long i = 0; i < n; ++i) {
    key = bench_key(i, rows);
    stmt_check(stmt, mysql_stmt_execute(stmt) != 0);
    stmt_check(stmt, mysql_stmt_store_result(stmt) != 0);
    if (metadata_only) {
      MYSQL_RES *metadata = mysql_stmt_result_metadata(stmt);
      unsigned int columns = mysql_num_fields(metadata);
      const MYSQL_FIELD *fields = mysql_fetch_fields(metadata);
      unsigned long names = 0, types = 0;
      for (unsigned int c = 0; c < columns; ++c) {
        names += fields[c].name_length;
        /* Type and length are folded together so that W4p reads them as well as the names. The
           sum's parity goes into check, which is overwritten after the loop. */
        types += (unsigned long)fields[c].type + fields[c].length;
      }
      *bytes += (double)names;
      *check += (double)(types & 1);
      *count += 1;
      mysql_free_result(metadata);
    } else {
      int status;
      /* A truncated row is still a row: its length entry holds the full length of the value, not
         the part that fitted, so the byte count stays right. */
      while ((status = mysql_stmt_fetch(stmt)) == 0 || status == MYSQL_DATA_TRUNCATED) {
        unsigned long sum = 0;
        for (unsigned int c = 0; c < r.columns; ++c)
          if (!r.nulls[c]) sum += r.lengths[c];
        *bytes += (double)sum;
        *count += 1;
      }
      /* The loop ends on the end of data or on an error, and only the first is accepted. */
      stmt_check(stmt, status != MYSQL_NO_DATA);
    }
    mysql_stmt_free_result(stmt);
  }
  /* expect prints the constant -1 as the check of W4 and W4p, so the parity sum gives way to it. */
  if (metadata_only) *check = -1;
  mysql_stmt_close(stmt);
  free_results(&r);
}

/* Binds the eight W3 columns of rows[0..size) column-wise (size 1: one row, no array). */
static void bind_rows(MYSQL_BIND *binds, const BenchRow *rows, unsigned int size, long long *ids,
                      long long *flags, double *ratios, char **names, unsigned long *name_lengths,
                      char **amounts, unsigned long *amount_lengths, char **notes,
                      unsigned long *note_lengths, char **codes, unsigned long *code_lengths,
                      char **created, unsigned long *created_lengths) {
  /* Turns rows into one array per column. Texts are not copied: the arrays point into rows, so the
     rows must stay unchanged until the statement has been executed. */
  for (unsigned int k = 0; k < size; ++k) {
    ids[k] = rows[k].id;
    flags[k] = rows[k].flag;
    ratios[k] = rows[k].ratio;
    names[k] = (char *)rows[k].name;
    name_lengths[k] = rows[k].name_length;
    amounts[k] = (char *)rows[k].amount;
    amount_lengths[k] = rows[k].amount_length;
    notes[k] = (char *)rows[k].note;
    note_lengths[k] = rows[k].note_length;
    codes[k] = (char *)rows[k].code;
    code_lengths[k] = rows[k].code_length;
    created[k] = (char *)BENCH_CREATED;
    created_lengths[k] = (unsigned long)strlen(BENCH_CREATED);
  }
  memset(binds, 0, 8 * sizeof *binds);
  const int array = size > 1;
  binds[0].buffer_type = MYSQL_TYPE_LONGLONG;
  binds[0].buffer = ids;
  binds[5].buffer_type = MYSQL_TYPE_LONGLONG;
  binds[5].buffer = flags;
  binds[6].buffer_type = MYSQL_TYPE_DOUBLE;
  binds[6].buffer = ratios;
  char **texts[] = {names, amounts, created, notes, codes};
  unsigned long *lengths[] = {name_lengths, amount_lengths, created_lengths, note_lengths,
                              code_lengths};
  /* Places of the five text parameters, in the same order as texts and lengths above. Parameters
     0, 5 and 6 are id, flag and ratio, bound before. A change to the column list of
     BENCH_INSERT_PREPARED must be made here as well. */
  const int positions[] = {1, 2, 3, 4, 7};
  for (int t = 0; t < 5; ++t) {
    MYSQL_BIND *bind = &binds[positions[t]];
    bind->buffer_type = MYSQL_TYPE_STRING;
    /* An array of strings is an array of their addresses; one string is its bytes. */
    bind->buffer = array ? (void *)texts[t] : (void *)texts[t][0];
    bind->buffer_length = array ? 0 : lengths[t][0];
    bind->length = lengths[t];
  }
}

/* W3p: the insert prepared once and executed per row, each made as it goes; W3m (prebuilt: the
 * rows, made before the clock started): the rows sent in batches through array binding. */
static void run_insert_statement(MYSQL *client, const char *insert_table, long n,
                                 const BenchRow *prebuilt, double *count, double *bytes) {
  char sql[512];
  snprintf(sql, sizeof sql, BENCH_INSERT_PREPARED, insert_table);
  MYSQL_STMT *stmt = prepare(client, sql);
  MYSQL_BIND binds[8];
  const unsigned int batch = prebuilt != NULL ? BENCH_BATCH_ROWS : 1;
  long long *ids = malloc(batch * sizeof *ids), *flags = malloc(batch * sizeof *flags);
  double *ratios = malloc(batch * sizeof *ratios);
  /* One block holds the five text columns, batch slots each, in the order name, amount, note,
     code, created. With a batch of 1000, amounts start at slot 1000 and created at 4000; lengths
     is divided the same way. */
  char **texts = malloc(5 * batch * sizeof *texts);
  unsigned long *lengths = malloc(5 * batch * sizeof *lengths);
  BenchRow row;
  for (long first = 0; first < n; first += batch) {
    /* The last batch takes what is left: n = 2500 gives 1000, 1000 and 500. */
    unsigned int size = (unsigned int)(n - first < batch ? n - first : batch);
    const BenchRow *rows = prebuilt + first;
    /* W3p makes its row and counts its bytes inside the timed loop. For W3m run has already done
       both, so counting here would double the figure. Ids start at 1, hence first + 1. */
    if (prebuilt == NULL) {
      bench_make_row(&row, first + 1);
      *bytes += bench_row_bytes(&row);
      rows = &row;
    }
    bind_rows(binds, rows, size, ids, flags, ratios, texts, lengths, texts + batch,
              lengths + batch, texts + 2 * batch, lengths + 2 * batch, texts + 3 * batch,
              lengths + 3 * batch, texts + 4 * batch, lengths + 4 * batch);
    /* Set for every batch, since the last one may be shorter; the library must know how many array
       elements to read before it executes. */
    if (prebuilt != NULL) stmt_check(stmt, mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size));
    stmt_check(stmt, mysql_stmt_bind_param(stmt, binds));
    stmt_check(stmt, mysql_stmt_execute(stmt) != 0);
    *count += (double)mysql_stmt_affected_rows(stmt);
  }
  mysql_stmt_close(stmt);
  free(ids);
  free(flags);
  free(ratios);
  free(texts);
  free(lengths);
}

/* Rows stay on the connection until fetched, so no other statement can be sent before the result
   is read to its end or freed. */
static MYSQL_RES *use(MYSQL *client) {
  MYSQL_RES *result = mysql_use_result(client);
  if (result == NULL) {
    fprintf(stderr, "bench-floor: %s\n", mysql_error(client));
    exit(1);
  }
  return result;
}

/* Goes through three phases: untimed preparation, the timed workload, then an untimed count and
   cleanup for the inserts. */
static void run(MYSQL *client, const char *workload, const char *table, long rows, long n) {
  char sql[512], insert_table[64];
  double count = 0, bytes = 0, check = 0;
  bench_insert_table(insert_table, sizeof insert_table);
  const int inserts = strncmp(workload, "W3", 2) == 0;
  BenchRow *prebuilt = NULL;
  if (inserts) {
    snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s", insert_table);
    run_sql(client, sql);
    snprintf(sql, sizeof sql, "CREATE TABLE %s LIKE bench_insert", insert_table);
    run_sql(client, sql);
    /* Comes after the DROP and CREATE, which commit by themselves. All inserts then form one
       transaction, whose single commit falls inside the timed part. */
    mysql_autocommit(client, 0);
  }
  if (strcmp(workload, "W3m") == 0) {
    /* Rows and their byte total are made before the clock starts, so W3m times only binding and
       sending. */
    prebuilt = malloc((size_t)n * sizeof *prebuilt);
    for (long i = 1; i <= n; ++i) {
      bench_make_row(&prebuilt[i - 1], i);
      bytes += bench_row_bytes(&prebuilt[i - 1]);
    }
  }
  double wall0 = bench_wall(), cpu0 = bench_cpu();
  /* The clocks are read before collection is switched on and again after it is switched off, so
     the counted section lies within the timed one. */
  BENCH_TOGGLE_COLLECT();
  if (strncmp(workload, "W1", 2) == 0) {
    int length = snprintf(sql, sizeof sql, "SELECT * FROM %s", table);
    /* A failed send is tried once more through run_sql, which exits with the message if it fails
       again. The other query loops here do the same. */
    if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
    MYSQL_RES *result = store(client);
    drain(result, &count, &bytes);
    mysql_free_result(result);
  } else if (strcmp(workload, "T1") == 0) {
    int length = snprintf(sql, sizeof sql, "SELECT * FROM %s", table);
    if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
    MYSQL_RES *result = store(client);
    drain_typed(result, &count, &bytes, &check);
    mysql_free_result(result);
  } else if (strncmp(workload, "S1", 2) == 0) {
    int length = snprintf(sql, sizeof sql, "SELECT * FROM %s", table);
    if (mysql_real_query(client, sql, (unsigned long)length) != 0) run_sql(client, sql);
    MYSQL_RES *result = use(client);
    drain(result, &count, &bytes);
    /* Has to come before the result is freed: a broken stream ends the drain just like the last
       row, and without this test a short count would be reported as a full run. */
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
      /* W3 counts the length of the SQL text sent, whereas W3p and W3m count the bound values
         through bench_row_bytes, so their byte figures differ for the same rows. */
      bytes += length;
    }
    if (mysql_commit(client) != 0) run_sql(client, "COMMIT");
  } else if (strcmp(workload, "W2p") == 0 || strcmp(workload, "W4p") == 0) {
    run_point_statement(client, workload, table, rows, n, &count, &bytes, &check);
  } else if (strcmp(workload, "W3p") == 0 || strcmp(workload, "W3m") == 0) {
    run_insert_statement(client, insert_table, n, prebuilt, &count, &bytes);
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
  free(prebuilt);
  if (inserts) {
    MYSQL_ROW row;
    mysql_autocommit(client, 1);
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", insert_table);
    MYSQL_RES *result = query_row(client, sql, &row);
    /* The check for inserts is the number of rows found in the table after the commit, which
       expect gives as n. It is independent of count, which adds up the affected rows. */
    check = atof(row[0]);
    mysql_free_result(result);
    snprintf(sql, sizeof sql, "DROP TABLE %s", insert_table);
    run_sql(client, sql);
  }
  bench_print_result(workload, "floor", "C", wall, cpu, count, bytes, check);
}

int main(int argc, char **argv) {
  /* Four arguments are enough for setup only; expect and run are tested for six below, before the
     later ones are read. */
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
