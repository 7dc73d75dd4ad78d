/* SPDX-License-Identifier: MIT */
/* The C face: encodes a file in memory, decodes it with each decoder and
 * compares, then shows the error a damaged buffer gives.
 * Usage: trelk_example_c <file>; exits 0 when every step went as expected. */
#include <trelk/trelk_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file in a malloc'd buffer; null when it cannot be read. */
static unsigned char* ReadAll(const char* name, size_t* size) {
  FILE* f = fopen(name, "rb");
  unsigned char* bytes = NULL;
  size_t used = 0, room = 0;
  if (!f) return NULL;
  for (;;) {
    if (used == room) {
      unsigned char* more = realloc(bytes, room = room * 2 + 4096);
      if (!more) break;
      bytes = more;
    }
    const size_t n = fread(bytes + used, 1, room - used, f);
    used += n;
    if (n == 0) {
      if (ferror(f)) break;
      fclose(f);
      *size = used;
      return bytes;
    }
  }
  fclose(f);
  free(bytes);
  return NULL;
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    int decoder;
  } decoders[] = {{"threaded", TRELK_DECODER_THREADED},
                  {"portable", TRELK_DECODER_PORTABLE},
                  {"fast", TRELK_DECODER_FAST}};
  size_t size = 0, squishSize = 0;
  unsigned char* source;
  void* squish = NULL;
  trelk_error e;
  int failures = 0;
  size_t i;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  source = ReadAll(argv[1], &size);
  if (!source) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  printf("libtrelk %s\n", trelk_version());
  e = trelk_encode(source, size, &squish, &squishSize);
  if (e.kind != TRELK_ERROR_NONE) {
    fprintf(stderr, "encode: %s\n", trelk_error_text(e));
    free(source);
    return 1;
  }
  printf("%lu bytes -> %lu bytes\n", (unsigned long)size, (unsigned long)squishSize);

  for (i = 0; i < sizeof decoders / sizeof decoders[0]; ++i) {
    void* back = NULL;
    size_t backSize = 0;
    int same;
    e = trelk_decode(squish, squishSize, decoders[i].decoder, &back, &backSize);
    same = e.kind == TRELK_ERROR_NONE && backSize == size && memcmp(back, source, size) == 0;
    printf("%s: %s\n", decoders[i].name,
           e.kind != TRELK_ERROR_NONE ? trelk_error_text(e) : same ? "same bytes" : "DIFFERENT BYTES");
    failures += !same;
    trelk_free(back);
  }

  /* A buffer that lost its last byte: the last chunk runs past the end. */
  {
    void* back = NULL;
    size_t backSize = 0;
    e = trelk_decode(squish, squishSize - 1, TRELK_DECODER_FAST, &back, &backSize);
    if (e.kind == TRELK_ERROR_DAMAGED && back == NULL)
      printf("cut buffer: %s (chunk at offset %llu)\n", trelk_error_text(e), (unsigned long long)e.value);
    else
      ++failures;
    trelk_free(back);
  }
  trelk_free(squish);
  free(source);
  return failures == 0 ? 0 : 1;
}
