/* memory_scan [--all] PID TEXT: whether TEXT (as UTF-8 or as UTF-16LE) is
 * in any memory of process PID that a core dump of it could hold: every
 * readable mapping except those marked "dd" (left out of dumps); with --all
 * in those too. Exit 0: found, 1: not found, 2: the process could not be
 * read. ASCII TEXT only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Search(int mem, unsigned long start, unsigned long end, const char* a, size_t an, const char* b,
                  size_t bn) {
  size_t size = end - start;
  char* data = malloc(size);
  if (data == NULL) return 0;
  ssize_t got = pread(mem, data, size, (off_t)start);
  int found = got > 0 && (memmem(data, (size_t)got, a, an) != NULL || memmem(data, (size_t)got, b, bn) != NULL);
  free(data);
  return found;
}

int main(int argc, char** argv) {
  const int all = argc == 4 && strcmp(argv[1], "--all") == 0;
  if (argc != 3 + all) return 2;
  const char* pid = argv[1 + all];
  const char* text = argv[2 + all];
  size_t n = strlen(text);
  char* wide = calloc(2 * n, 1);
  for (size_t i = 0; i < n; ++i) wide[2 * i] = text[i];
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/smaps", pid);
  FILE* smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%s/mem", pid);
  int mem = open(path, O_RDONLY);
  if (smaps == NULL || mem < 0) return 2;
  char line[1024];
  unsigned long start = 0, end = 0;
  int readable = 0, found = 0, regions = 0;
  while (!found && fgets(line, sizeof line, smaps) != NULL) {
    unsigned long s, e;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &s, &e, perms) == 3) {
      start = s, end = e, readable = perms[0] == 'r';
      continue;
    }
    if (strncmp(line, "VmFlags:", 8) != 0 || !readable) continue;
    if (!all && strstr(line, " dd") != NULL) continue;
    ++regions;
    found = Search(mem, start, end, text, n, wide, 2 * n);
  }
  return regions == 0 ? 2 : found ? 0 : 1;
}
