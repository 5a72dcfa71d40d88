/* Whole-process start-up times of commands, run in alternation so that a change in the
 * machine's load falls on all of them alike. Each run is fork, exec and wait, timed on the
 * monotonic clock, with standard input and output on /dev/null; standard error is kept so that a
 * failing command shows why. Prints one line per command: median, minimum and maximum in
 * milliseconds, the median peak resident set in KiB, and the ratio of the median to the first
 * command's median. A command that exits non-zero ends the benchmark with status 1.
 *
 *   startup_timer RUNS WARMUP NAME=COMMAND [ARG...] ; NAME=COMMAND [ARG...] ; ...
 *
 * Nothing here passes or fails on time. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_COMMANDS 16

struct command {
  const char* name;
  char** argv;
  double* ms;
  double* cpu_ms;
  long* rss_kib;
};

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

/* One run: the elapsed milliseconds; the child's processor time (user and system) in *cpu and
 * its peak resident set in *rss. */
static double run_once(struct command* c, int devnull, double* cpu, long* rss) {
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("startup_timer: fork");
    exit(2);
  }
  if (pid == 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    execv(c->argv[0], c->argv);
    fprintf(stderr, "startup_timer: exec %s: %s\n", c->argv[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) {
    perror("startup_timer: wait4");
    exit(2);
  }
  double elapsed = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "startup_timer: %s failed (status %d)\n", c->name, status);
    exit(1);
  }
  *cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  *rss = ru.ru_maxrss;
  return elapsed;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int cmp_long(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: startup_timer RUNS WARMUP NAME=COMMAND [ARG...] [; NAME=...]\n");
    return 2;
  }
  int runs = atoi(argv[1]), warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0) {
    fprintf(stderr, "startup_timer: RUNS must be at least 1 and WARMUP not negative\n");
    return 2;
  }
  struct command cmds[MAX_COMMANDS];
  int n = 0;
  for (int i = 3; i < argc;) {
    if (n == MAX_COMMANDS) {
      fprintf(stderr, "startup_timer: at most %d commands\n", MAX_COMMANDS);
      return 2;
    }
    char* eq = strchr(argv[i], '=');
    if (eq == NULL || eq == argv[i] || eq[1] == '\0') {
      fprintf(stderr, "startup_timer: expected NAME=COMMAND, got %s\n", argv[i]);
      return 2;
    }
    *eq = '\0';
    cmds[n].name = argv[i];
    argv[i] = eq + 1;
    cmds[n].argv = &argv[i];
    int j = i;
    while (j < argc && strcmp(argv[j], ";") != 0) j++;
    argv[j < argc ? j : argc] = NULL; /* ends this command's vector (argv[argc] is NULL) */
    cmds[n].ms = calloc((size_t)runs, sizeof(double));
    cmds[n].cpu_ms = calloc((size_t)runs, sizeof(double));
    cmds[n].rss_kib = calloc((size_t)runs, sizeof(long));
    if (cmds[n].ms == NULL || cmds[n].cpu_ms == NULL || cmds[n].rss_kib == NULL) {
      perror("startup_timer");
      return 2;
    }
    n++;
    i = j + 1;
  }
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) {
    perror("startup_timer: /dev/null");
    return 2;
  }
  double cpu;
  long rss;
  for (int r = 0; r < warmup; r++) {
    for (int c = 0; c < n; c++) run_once(&cmds[c], devnull, &cpu, &rss);
  }
  /* Alternate the order every round as well, so that neither command always runs first. */
  for (int r = 0; r < runs; r++) {
    for (int k = 0; k < n; k++) {
      int c = r % 2 ? n - 1 - k : k;
      cmds[c].ms[r] = run_once(&cmds[c], devnull, &cmds[c].cpu_ms[r], &cmds[c].rss_kib[r]);
    }
  }
  printf("command\tmedian ms\tmin ms\tmax ms\truns\tmedian CPU ms\tmedian RSS KiB\t"
         "x of first\tCPU x of first\n");
  double base = 0, cpu_base = 0;
  for (int c = 0; c < n; c++) {
    double med = median(cmds[c].ms, runs), cpu_med = median(cmds[c].cpu_ms, runs);
    qsort(cmds[c].rss_kib, (size_t)runs, sizeof(long), cmp_long);
    if (c == 0) base = med, cpu_base = cpu_med;
    printf("%s\t%.2f\t%.2f\t%.2f\t%d\t%.2f\t%ld\t%.2f\t%.2f\n", cmds[c].name, med, cmds[c].ms[0],
           cmds[c].ms[runs - 1], runs, cpu_med, cmds[c].rss_kib[runs / 2], base > 0 ? med / base : 0,
           cpu_base > 0 ? cpu_med / cpu_base : 0);
  }
  return 0;
}
