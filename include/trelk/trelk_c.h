/* SPDX-License-Identifier: MIT */
/* libtrelk's C face (C99): the whole-buffer encode and decode of trelk.h, the
 * decode into the caller's memory and the stream decode, for programs that
 * are not written in C++. Buffers the calls return are taken
 * with malloc and belong to the caller, who releases them with trelk_free.
 * Like the C++ calls, these never print, never end the process and keep no
 * state between calls, so threads may call them at once. */
#ifndef TRELK_TRELK_C_H
#define TRELK_TRELK_C_H

#include <stddef.h>
#include <stdint.h>

#include "trelk/trelk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kinds of trelk::ErrorKind (trelk.h), with the same numbers. */
enum trelk_error_kind {
  TRELK_ERROR_NONE = 0,
  TRELK_ERROR_SOURCE_OPEN,
  TRELK_ERROR_SOURCE_READ,
  TRELK_ERROR_SOURCE_NOT_REGULAR,
  TRELK_ERROR_TREE_BUILD,
  TRELK_ERROR_FIT_MEMORY,
  TRELK_ERROR_HEADER_WRITE,
  TRELK_ERROR_SOURCE_REOPEN,
  TRELK_ERROR_SOURCE_REREAD,
  TRELK_ERROR_SOURCE_CHANGED,
  TRELK_ERROR_ENCODE_BUFFERS,
  TRELK_ERROR_CHUNK_TOO_BIG,
  TRELK_ERROR_SQUISH_WRITE,
  TRELK_ERROR_SQUISH_CREATE,
  TRELK_ERROR_SPOOL_WRITE,
  TRELK_ERROR_SAME_FILE,
  TRELK_ERROR_SQUISH_OPEN,
  TRELK_ERROR_HEADER_READ,
  TRELK_ERROR_TABLE_MEMORY,
  TRELK_ERROR_TABLE_FULL,
  TRELK_ERROR_DEST_CREATE,
  TRELK_ERROR_WORK_BUFFER,
  TRELK_ERROR_SQUISH_READ,
  TRELK_ERROR_DAMAGED,
  TRELK_ERROR_DEST_WRITE,
  TRELK_ERROR_DECODED_TOO_BIG,
  TRELK_ERROR_UNKNOWN_ACTION,
  TRELK_ERROR_OUTPUT_TOO_SMALL
};

/* kind TRELK_ERROR_NONE on success; value: the fact trelk.h names for the
 * kind (the damaged chunk's offset, ...), else 0. */
typedef struct trelk_error {
  int kind;
  uint64_t value;
} trelk_error;

/* The decoders of trelk::DecoderKind, with the same numbers. */
enum trelk_decoder {
  TRELK_DECODER_THREADED = 0,
  TRELK_DECODER_PORTABLE = 1,
  TRELK_DECODER_FAST = 2
};

/* "MAJOR.MINOR.PATCH" of the library the program runs with. */
TRELK_API const char* trelk_version(void);

/* A short English description of the error. */
TRELK_API const char* trelk_error_text(trelk_error error);

/* REQUIRES: out and out_size are not null; src holds n bytes (it may be null
 * when n is 0).
 * Encodes the n bytes at src into a squish file in memory, as trelk::Encode.
 * On success *out is a buffer of *out_size bytes (never null); on a failure
 * *out is null and *out_size 0. */
TRELK_API trelk_error trelk_encode(const void* src, size_t n, void** out, size_t* out_size);

/* REQUIRES: as for trelk_encode; decoder is one of enum trelk_decoder.
 * Decodes the squish file of n bytes at squish, as trelk::Decode with that
 * decoder. On success *out is a buffer of *out_size bytes (never null); on a
 * failure *out is null and *out_size 0. An unknown decoder fails with
 * TRELK_ERROR_UNKNOWN_ACTION, value the decoder's number. */
TRELK_API trelk_error trelk_decode(const void* squish, size_t n, int decoder, void** out, size_t* out_size);

/* Releases a buffer that trelk_encode or trelk_decode returned; null is
 * allowed. */
TRELK_API void trelk_free(void* buffer);

/* REQUIRES: written is not null; squish holds n bytes and out out_size (each
 * may be null when its size is 0); decoder is one of enum trelk_decoder.
 * Decodes the squish file of n bytes at squish into out, as trelk::Decode into
 * memory, on every processor: *written receives the bytes written. Fails as
 * trelk_decode does, and with TRELK_ERROR_OUTPUT_TOO_SMALL (value: the bytes
 * written) when the next chunk does not fit; the chunks before a failing one
 * stay written and *written counts them. */
TRELK_API trelk_error trelk_decode_into(const void* squish, size_t n, int decoder, void* out, size_t out_size,
                              size_t* written);

/* A stream decode context (trelk::DecodeStream): a squish file fed in pieces
 * of any size, its chunks' bytes handed out as they become whole. */
typedef struct trelk_dstream trelk_dstream;

/* A new context for a stream decoded with `decoder` on `threads` threads
 * (0: every processor; more than one only for the fast decoder); null when
 * there is no memory or the decoder is unknown. */
TRELK_API trelk_dstream* trelk_dstream_new(int decoder, unsigned threads);

/* Ends a context; null is allowed. */
TRELK_API void trelk_dstream_free(trelk_dstream* stream);

/* Starts a new stream on the context, keeping its memory; an unknown decoder
 * leaves the context failed with TRELK_ERROR_UNKNOWN_ACTION. */
TRELK_API void trelk_dstream_reset(trelk_dstream* stream, int decoder, unsigned threads);

/* The caller's buffers for one call: bytes are taken from in + in_pos and put
 * at out + out_pos, and both positions move past what was taken and given. */
typedef struct trelk_dstream_buffers {
  const void* in;
  size_t in_size;
  size_t in_pos;
  void* out;
  size_t out_size;
  size_t out_pos;
} trelk_dstream_buffers;

/* REQUIRES: stream and buffers are not null, in_pos <= in_size, out_pos <=
 * out_size.
 * As trelk::DecodeStream::Decode: last is not 0 when the stream ends with
 * these input bytes. Returns when all input is taken and its bytes are handed
 * out, or when the output is full. */
TRELK_API trelk_error trelk_dstream_decode(trelk_dstream* stream, trelk_dstream_buffers* buffers, int last);

/* Not 0 once the stream has ended without a failure and every byte is handed
 * out. */
TRELK_API int trelk_dstream_done(const trelk_dstream* stream);

/* Encoding from pieces, in two passes, as trelk::PieceEncoder (trelk.h says
 * why one pass cannot do it): trelk_pieces_count for every piece, then
 * trelk_pieces_header, then trelk_pieces_pack for the same pieces in the
 * same order, then trelk_pieces_finish. The bytes those three hand out, laid
 * end to end, are the squish file trelk_encode makes of the concatenation.
 * Each points *out at *out_size bytes the object holds, valid until its next
 * call; a failure gives none (*out_size 0) and the object must be reset.
 * threads: as trelk::EncodeOptions::threads (0: every processor). */
typedef struct trelk_pieces trelk_pieces;

/* Null when no memory can be had. */
TRELK_API trelk_pieces* trelk_pieces_new(unsigned threads);
TRELK_API trelk_error trelk_pieces_count(trelk_pieces* encoder, const void* piece, size_t n);
TRELK_API trelk_error trelk_pieces_header(trelk_pieces* encoder, const void** out, size_t* out_size);
TRELK_API trelk_error trelk_pieces_pack(trelk_pieces* encoder, const void* piece, size_t n, const void** out,
                              size_t* out_size);
/* Also readies the object for another source. */
TRELK_API trelk_error trelk_pieces_finish(trelk_pieces* encoder, const void** out, size_t* out_size);
/* Forgets the source begun. */
TRELK_API void trelk_pieces_reset(trelk_pieces* encoder);
/* Null is allowed. */
TRELK_API void trelk_pieces_free(trelk_pieces* encoder);

#ifdef __cplusplus
}
#endif

#endif /* TRELK_TRELK_C_H */
