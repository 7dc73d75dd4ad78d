/* SPDX-License-Identifier: MIT */
/* The C face: encodes a file into memory sized by trelk_encode_bound,
 * decodes it with each decoder into memory of the file's size and compares,
 * through contexts that keep their threads, then shows the error a damaged
 * buffer gives.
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
  unsigned char* squish;
  unsigned char* back;
  trelk_encoder_ctx* encoder;
  trelk_decoder_ctx* decoder;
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
  printf("built against %d.%d.%d\n", TRELK_VERSION_MAJOR, TRELK_VERSION_MINOR, TRELK_VERSION_PATCH);

  /* Contexts keep their worker threads (0: every processor) from one call
   * to the next; memory the caller sizes takes the squish file and the
   * decoded bytes. */
  encoder = trelk_encoder_new();
  decoder = trelk_decoder_new();
  squish = malloc(trelk_encode_bound(size));
  back = malloc(size + 1);
  if (!encoder || !decoder || !squish || !back) {
    fprintf(stderr, "no memory\n");
    return 2;
  }
  e = trelk_encoder_encode_into(encoder, source, size, 0, squish, trelk_encode_bound(size), &squishSize);
  if (e.kind != TRELK_ERROR_NONE) {
    fprintf(stderr, "encode: %s\n", trelk_error_text(e));
    return 1;
  }
  printf("%lu bytes -> %lu bytes\n", (unsigned long)size, (unsigned long)squishSize);

  for (i = 0; i < sizeof decoders / sizeof decoders[0]; ++i) {
    size_t backSize = 0;
    int same;
    e = trelk_decoder_decode_into(decoder, squish, squishSize, decoders[i].decoder, 0, back, size + 1, &backSize);
    same = e.kind == TRELK_ERROR_NONE && backSize == size && memcmp(back, source, size) == 0;
    printf("%s: %s\n", decoders[i].name,
           e.kind != TRELK_ERROR_NONE ? trelk_error_text(e) : same ? "same bytes" : "DIFFERENT BYTES");
    failures += !same;
  }

  /* A buffer that lost its last byte: the last chunk runs past the end. */
  {
    void* cut = NULL;
    size_t cutSize = 0;
    e = trelk_decode(squish, squishSize - 1, TRELK_DECODER_FAST, &cut, &cutSize);
    if (e.kind == TRELK_ERROR_DAMAGED && cut == NULL)
      printf("cut buffer: %s (chunk at offset %llu)\n", trelk_error_text(e), (unsigned long long)e.value);
    else
      ++failures;
    trelk_free(cut);
  }
  trelk_decoder_free(decoder);
  trelk_encoder_free(encoder);
  free(back);
  free(squish);
  free(source);
  return failures == 0 ? 0 : 1;
}
