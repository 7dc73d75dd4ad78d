/* SPDX-License-Identifier: MIT */
/* The stream decode of the C face: a squish file read from standard input a
 * little at a time, as from a pipe or a socket, its decoded bytes written to
 * standard output as soon as each chunk is whole. Memory stays the same
 * whatever the file's length.
 * Usage: trelk_stream_c < file.sq > file; exits 0 when the whole stream
 * decoded, 1 (with the reason on standard error) otherwise. */
#include <trelk/trelk_c.h>

#include <stdio.h>

int main(void) {
  static unsigned char in[4096];   /* what one read brings */
  static unsigned char out[65536]; /* decoded bytes, written on when full */
  trelk_dstream* stream = trelk_dstream_new(TRELK_DECODER_FAST, 0);
  trelk_error e = {TRELK_ERROR_NONE, 0, 0};
  int last = 0;

  if (!stream) {
    fprintf(stderr, "trelk_stream_c: no memory\n");
    return 1;
  }
  while (!last && e.kind == TRELK_ERROR_NONE) {
    trelk_dstream_buffers b;
    b.in = in;
    b.in_size = fread(in, 1, sizeof in, stdin);
    b.in_pos = 0;
    b.out = out;
    b.out_size = sizeof out;
    if (b.in_size < sizeof in) {
      if (ferror(stdin)) {
        fprintf(stderr, "trelk_stream_c: cannot read standard input\n");
        trelk_dstream_free(stream);
        return 1;
      }
      last = 1; /* the end of the stream: what is left must be whole */
    }
    /* One piece of input may complete more chunks than the room holds:
     * hand out and call again until the piece is taken and the room not
     * filled. */
    do {
      b.out_pos = 0;
      e = trelk_dstream_decode(stream, &b, last);
      if (fwrite(out, 1, b.out_pos, stdout) != b.out_pos) {
        fprintf(stderr, "trelk_stream_c: cannot write standard output\n");
        trelk_dstream_free(stream);
        return 1;
      }
    } while (e.kind == TRELK_ERROR_NONE && (b.in_pos < b.in_size || b.out_pos == b.out_size));
  }
  if (e.kind == TRELK_ERROR_DAMAGED)
    fprintf(stderr, "trelk_stream_c: %s (chunk at offset %llu)\n", trelk_error_text(e), (unsigned long long)e.value);
  else if (e.kind != TRELK_ERROR_NONE)
    fprintf(stderr, "trelk_stream_c: %s\n", trelk_error_text(e));
  else if (!trelk_dstream_done(stream))
    fprintf(stderr, "trelk_stream_c: the stream did not end\n");
  last = e.kind == TRELK_ERROR_NONE && trelk_dstream_done(stream);
  trelk_dstream_free(stream);
  return fflush(stdout) == 0 && last ? 0 : 1;
}
