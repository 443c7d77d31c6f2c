/* Runs a command under the personality() rule of the default seccomp profiles of Docker
 * and Podman, so that the container case can be repeated on any Linux machine:
 * only the values 0x0, 0x8, 0x20000, 0x20008 and 0xffffffff (the query) pass, every
 * other call fails with EPERM, as `setarch -R` does in such a container.
 *
 *   cc -o /tmp/seccomp-personality scripts/seccomp-personality.c
 *   /tmp/seccomp-personality bash scripts/tiers/30-wine.sh
 *
 * The filter is inherited by every process the command starts. It needs nothing but the
 * kernel headers, and no privilege: no_new_privs is set first, as the kernel asks. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#else
#error "add this machine's AUDIT_ARCH_ value"
#endif

#define ARG0_LOW offsetof(struct seccomp_data, args[0])
#define ARG0_HIGH (offsetof(struct seccomp_data, args[0]) + 4) /* little-endian */
#define ALLOW_IF_LOW(value, skip) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (value), (skip), 0)

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  struct sock_filter filter[] = {
      /* A call of another architecture (the 32-bit entry) has other numbers: let it be. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_personality, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* The profiles compare the whole 64-bit argument. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0_HIGH),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW),
      ALLOW_IF_LOW(0x0, 5),
      ALLOW_IF_LOW(0x8, 4),
      ALLOW_IF_LOW(0x20000, 3),
      ALLOW_IF_LOW(0x20008, 2),
      ALLOW_IF_LOW(0xffffffff, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {.len = sizeof filter / sizeof filter[0], .filter = filter};

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "seccomp-personality: no_new_privs: %s\n", strerror(errno));
    return 1;
  }
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    fprintf(stderr, "seccomp-personality: seccomp: %s\n", strerror(errno));
    return 1;
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "seccomp-personality: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
