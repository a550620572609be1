// Runs whole processes and measures each one from the outside: wall time
// from just before the spawn to the reaped exit, CPU time (user + system)
// and peak resident set as the kernel accounts them for the finished child.
//
//   runner [-n RUNS] [-w WARMUP] [-o OUTPUT]
//          -- LABEL [-i INPUT] [-r SOURCE:TARGET] [-e NAME=VALUE ...] PROGRAM [ARG ...]
//         [-- LABEL ...] ...
//
// Each command runs with exactly the environment its -e options give, its
// standard input INPUT (default /dev/null) opened afresh for every run, and
// standard output OUTPUT (default /dev/null). Before every run of a command
// with -r, TARGET is replaced by a copy of SOURCE (or removed when SOURCE is
// empty), outside the measured interval. The commands take turns, A B C C B
// A A B C ..., so a drift of the machine's speed reaches all of them alike
// and none always follows the same one. The working directory is the
// runner's own.
//
// One line per counted run on standard output:
//   LABEL RUN WALL_NS CPU_US MAXRSS_KB MINOR_FAULTS EXIT_STATUS
//
// The runner is linked statically and holds no large buffers: the child's
// peak resident set as the kernel reports it also covers the memory of the
// process that spawned it, and that is kept to a few hundred kilobytes here.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 32, kMaxEnvironment = 64 };

struct command {
  const char* label;
  const char* input;
  char* reset_source;
  char* reset_target;
  char* environment[kMaxEnvironment + 1];
  char** argv;
};

static void die(const char* what, const char* detail) {
  fprintf(stderr, "runner: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(2);
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// Replaces target by a copy of source without staging the bytes in this
// process's memory; an empty source removes target.
static void reset_file(const char* source, const char* target) {
  if (source[0] == '\0') {
    if (unlink(target) != 0 && errno != ENOENT) die("cannot remove", target);
    return;
  }
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot open", source);
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("cannot create", target);
  struct stat info;
  if (fstat(in, &info) != 0) die("cannot stat", source);
  off_t left = info.st_size;
  while (left > 0) {
    ssize_t n = sendfile(out, in, NULL, (size_t)left);
    if (n <= 0) die("cannot copy", source);
    left -= n;
  }
  close(in);
  close(out);
}

static void run_once(const struct command* command, const char* output, int64_t* wall_ns,
                     int64_t* cpu_us, long* maxrss_kb, long* faults, int* status) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, command->input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int64_t start = now_ns();
  int error = posix_spawn(&pid, command->argv[0], &actions, NULL, command->argv,
                          (char* const*)command->environment);
  if (error != 0) die("cannot start", command->argv[0]);
  struct rusage usage;
  int wstatus = 0;
  while (wait4(pid, &wstatus, 0, &usage) < 0) {
    if (errno != EINTR) die("wait4 failed", NULL);
  }
  *wall_ns = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);
  *cpu_us = (int64_t)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec +
            (int64_t)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
  *maxrss_kb = usage.ru_maxrss;
  *faults = usage.ru_minflt;
  *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Reads one command from argv[*at] (just past its "--") up to the next "--"
// or the end, which it overwrites with NULL to end the argument list.
static void parse_command(int argc, char** argv, int* at, struct command* command) {
  int i = *at;
  if (i >= argc) die("a command needs a label", NULL);
  command->label = argv[i++];
  command->input = "/dev/null";
  command->reset_source = NULL;
  command->reset_target = NULL;
  int variables = 0;
  while (i + 1 < argc && argv[i][0] == '-' && argv[i][1] != '-' && argv[i][2] == '\0') {
    char option = argv[i][1];
    char* value = argv[i + 1];
    if (option == 'i') {
      command->input = value;
    } else if (option == 'r') {
      char* colon = strchr(value, ':');
      if (colon == NULL) die("-r needs SOURCE:TARGET", value);
      *colon = '\0';
      command->reset_source = value;
      command->reset_target = colon + 1;
    } else if (option == 'e') {
      if (variables == kMaxEnvironment) die("too many variables", value);
      command->environment[variables++] = value;
    } else {
      die("unknown command option", argv[i]);
    }
    i += 2;
  }
  command->environment[variables] = NULL;
  if (i >= argc || strcmp(argv[i], "--") == 0) die("a command needs a program", command->label);
  command->argv = &argv[i];
  while (i < argc && strcmp(argv[i], "--") != 0) ++i;
  if (i < argc) argv[i++] = NULL;
  *at = i;
}

int main(int argc, char** argv) {
  long runs = 10;
  long warmup = 1;
  const char* output = "/dev/null";

  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) die("option without a value", argv[i]);
    if (strcmp(argv[i], "-n") == 0) {
      runs = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "-w") == 0) {
      warmup = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "-o") == 0) {
      output = argv[++i];
    } else {
      die("unknown option", argv[i]);
    }
  }
  if (runs < 1 || warmup < 0) die("bad run count", NULL);

  static struct command commands[kMaxCommands];
  int count = 0;
  ++i;  // past the first "--"
  while (i < argc) {
    if (count == kMaxCommands) die("too many commands", NULL);
    parse_command(argc, argv, &i, &commands[count++]);
  }
  if (count == 0) die("no command given", NULL);

  for (long run = -warmup; run < runs; ++run) {
    for (int k = 0; k < count; ++k) {
      // A B C, then C B A: no command always runs right after the same one.
      const int c = (run + warmup) % 2 == 0 ? k : count - 1 - k;
      const struct command* command = &commands[c];
      if (command->reset_target != NULL) reset_file(command->reset_source, command->reset_target);
      int64_t wall_ns = 0;
      int64_t cpu_us = 0;
      long maxrss_kb = 0;
      long faults = 0;
      int status = 0;
      run_once(command, output, &wall_ns, &cpu_us, &maxrss_kb, &faults, &status);
      if (run >= 0) {
        printf("%s %ld %lld %lld %ld %ld %d\n", command->label, run, (long long)wall_ns,
               (long long)cpu_us, maxrss_kb, faults, status);
      }
    }
  }
  return 0;
}
