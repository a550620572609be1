// The floor: the least a CGI program can do for one request. It reads the
// same CGI environment the shop reads, takes the request body from standard
// input, writes a header block and a page of PAGE_BYTES bytes with one write
// each, and exits. Linked statically, so no dynamic loader runs either.
//
// Built with CONFINED defined, it is the confined floor: before it writes,
// it pays the kernel's price of the confinement every shop process takes.
// It makes a Landlock ruleset over every file system right of the running
// kernel's ABI (and scopes signals and abstract unix sockets where the ABI
// has that), with one rule beneath Hosts/, sets no_new_privs, restricts
// itself, and installs a seccomp filter of one instruction (allow). It
// fails (exit 1) when any of that is refused, so it never passes for a
// confined floor unconfined.
//
//   floor PAGE_BYTES
#ifdef CONFINED
#define _GNU_SOURCE  // syscall(), O_PATH
#endif
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef CONFINED
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

// The kernel's Landlock interface, spelt out for any kernel headers.
struct ruleset_attributes {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4 on
  uint64_t scoped;              // ABI 6 on
};

struct __attribute__((packed)) path_beneath_attributes {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// The rights beneath Hosts/ that a cart needs: write, read, read the
// directory, remove and make files.
#define CART_RIGHTS ((1ULL << 1) | (1ULL << 2) | (1ULL << 3) | (1ULL << 5) | (1ULL << 8))

static int confine(void) {
  long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, 1U /* version */);
  if (abi < 1) return -1;
  struct ruleset_attributes handled = {(1ULL << 13) - 1, 0, 0};
  size_t size = sizeof handled.handled_access_fs;
  if (abi >= 2) handled.handled_access_fs |= 1ULL << 13;  // refer
  if (abi >= 3) handled.handled_access_fs |= 1ULL << 14;  // truncate
  if (abi >= 4) {
    handled.handled_access_net = (1ULL << 0) | (1ULL << 1);  // bind, connect TCP
    size = offsetof(struct ruleset_attributes, scoped);
  }
  if (abi >= 5) handled.handled_access_fs |= 1ULL << 15;  // ioctl on devices
  if (abi >= 6) {
    handled.scoped = (1ULL << 0) | (1ULL << 1);  // abstract unix sockets, signals
    size = sizeof handled;
  }
  int ruleset = (int)syscall(SYS_landlock_create_ruleset, &handled, size, 0U);
  if (ruleset < 0) return -1;
  int hosts = open("Hosts", O_PATH | O_CLOEXEC);
  if (hosts < 0) return -1;
  struct path_beneath_attributes rule = {CART_RIGHTS, hosts};
  if (syscall(SYS_landlock_add_rule, ruleset, 1 /* path beneath */, &rule, 0U) != 0) return -1;
  close(hosts);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0) return -1;
  close(ruleset);
  struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_fprog program = {1, &allow};
  return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program);
}
#endif

static const char* const kVariables[] = {
    "REQUEST_METHOD", "SERVER_PROTOCOL", "URL",          "QUERY_STRING",    "PATH_INFO",
    "HTTP_HOST",      "CONTENT_LENGTH",  "CONTENT_TYPE", "HTTP_USER_AGENT", "REMOTE_ADDR",
    "SCRIPT_NAME",    "SERVER_PORT",     "HTTP_COOKIE",
};

static size_t append(char* out, size_t at, const char* text) {
  size_t n = strlen(text);
  memcpy(out + at, text, n);
  return at + n;
}

static size_t append_decimal(char* out, size_t at, unsigned long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out[at++] = digits[--n];
  return at;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned long page_bytes = strtoul(argv[1], NULL, 10);

  // Read the environment as the shop does: every variable it looks at.
  size_t seen = 0;
  for (size_t i = 0; i < sizeof kVariables / sizeof kVariables[0]; ++i) {
    const char* value = getenv(kVariables[i]);
    if (value != NULL) seen += strlen(value);
  }

  // The body, when one is announced.
  const char* length_text = getenv("CONTENT_LENGTH");
  long length = length_text != NULL ? strtol(length_text, NULL, 10) : 0;
  if (length > 0) {
    char* body = malloc((size_t)length);
    if (body == NULL) return 1;
    long got = 0;
    while (got < length) {
      ssize_t n = read(0, body + got, (size_t)(length - got));
      if (n <= 0) break;
      got += n;
    }
    seen += (size_t)got;
    free(body);
  }

  char header[160];
  size_t at = append(header, 0, "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: ");
  at = append_decimal(header, at, page_bytes);
  at = append(header, at, "\r\n\r\n");

  char* page = malloc(page_bytes + 1);
  if (page == NULL) return 1;
  memset(page, seen % 2 ? 'x' : 'y', page_bytes);

#ifdef CONFINED
  if (confine() != 0) return 1;
#endif
  if (write(1, header, at) != (ssize_t)at) return 1;
  if (page_bytes > 0 && write(1, page, page_bytes) != (ssize_t)page_bytes) return 1;
  return 0;
}
