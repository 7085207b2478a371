/* outside.c - the same in C99, through the C interface. */
#include <stdio.h>
#include <unistd.h>
#include <zipsieve/zipsieve.h>

/* Reads each entry of the archive on standard input until no bytes come, then asks for its
   outcome; exits 0 for a whole archive, 1 otherwise, 2 when opening fails. */
int main(void) {
  zs_archive* a = zs_new(NULL);
  if (!a || zs_open_fd(a, STDIN_FILENO) != ZS_OK) {
    fprintf(stderr, "%s\n", zs_error(a));
    return 2;
  }
  zs_entry e;
  while (zs_next(a, &e) == ZS_OK) {
    char buf[1000];
    size_t got, n = 0;
    while (zs_read(a, buf, sizeof buf, &got) == ZS_OK && got > 0) n += got;
    zs_outcome o;
    zs_get_outcome(a, &o);
    printf("%s %zu %s\n", e.name, n, o.word);
  }
  int whole = zs_whole(a);
  zs_free(a);
  return whole ? 0 : 1;
}
