/* SPDX-License-Identifier: MIT */
/* libtrelk's C face (C99), for programs that are not written in C++: what
 * trelk.h offers for squish files held in memory.
 *
 *   trelk_encode, trelk_decode      one buffer, the result in a buffer of
 *                                   the library's (trelk_free releases it)
 *   trelk_encode_bound,             into memory the caller sized
 *   trelk_encode_into,
 *   trelk_decode_into
 *   trelk_encoder_*, trelk_decoder_*  contexts that keep their worker
 *                                   threads and memory from call to call,
 *                                   and take a thread count
 *   trelk_dstream_*                 a squish file that arrives in pieces
 *   trelk_pieces_*                  an encode of a source given in pieces
 *
 * Threads: the calls without a context run on every processor the process
 * may use; the contexts' calls take `threads` (0: every processor, 1: the
 * one-thread run, which every count reproduces byte for byte).
 *
 * Errors: every call that can fail returns a trelk_error, kind
 * TRELK_ERROR_NONE on success. A null pointer where the call needs one, an
 * unknown decoder or a position past its buffer fails with
 * TRELK_ERROR_INVALID_ARGUMENT (value: the argument's place in the call,
 * from 1), and the call does nothing else. A call that returns a pointer
 * returns null for one reason only: no memory. Memory that runs out fails
 * with the kind the C++ call gives.
 *
 * Like the C++ calls, these never print, never end the process and keep no
 * state between calls but in the contexts the caller owns, so threads with
 * their own contexts may call them at once. */
#ifndef TRELK_TRELK_C_H
#define TRELK_TRELK_C_H

#include <stddef.h>
#include <stdint.h>

#include "trelk/trelk_common.h" /* the version macros, TRELK_API */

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
  TRELK_ERROR_OUTPUT_TOO_SMALL,
  TRELK_ERROR_INVALID_ARGUMENT
};

/* kind TRELK_ERROR_NONE on success; value: the fact trelk.h names for the
 * kind (the damaged chunk's offset, ...), else 0; os_error: errno of the
 * system call that failed, else 0. */
typedef struct trelk_error {
  int kind;
  uint64_t value;
  int os_error;
} trelk_error;

/* The decoders of trelk::DecoderKind, with the same numbers. */
enum trelk_decoder {
  TRELK_DECODER_THREADED = 0,
  TRELK_DECODER_PORTABLE = 1,
  TRELK_DECODER_FAST = 2
};

/* "MAJOR.MINOR.PATCH" of the library the program runs with (the header's
 * are TRELK_VERSION_MAJOR, _MINOR and _PATCH). */
TRELK_API const char* trelk_version(void);

/* A short English description of the error. */
TRELK_API const char* trelk_error_text(trelk_error error);

/* ---- one buffer, the result in the library's buffer ---- */

/* Encodes the n bytes at src (null allowed when n is 0) into a squish file
 * in memory, as trelk::Encode. On success *out is a buffer of *out_size
 * bytes (never null); on a failure *out is null and *out_size 0. */
TRELK_API trelk_error trelk_encode(const void* src, size_t n, void** out, size_t* out_size);

/* Decodes the squish file of n bytes at squish with `decoder` (one of enum
 * trelk_decoder), as trelk::Decode. On success *out is a buffer of *out_size
 * bytes (never null); on a failure *out is null and *out_size 0. */
TRELK_API trelk_error trelk_decode(const void* squish, size_t n, int decoder, void** out, size_t* out_size);

/* Releases a buffer that trelk_encode, trelk_decode or a context's call
 * returned; null is allowed. */
TRELK_API void trelk_free(void* buffer);

/* ---- into the caller's memory ---- */

/* The most bytes trelk_encode_into writes for a source of n bytes, whatever
 * it holds (trelk::EncodeBound): about 7 bytes a source byte, though
 * ordinary data takes far less; SIZE_MAX when the bound does not fit a
 * size_t. */
TRELK_API size_t trelk_encode_bound(size_t n);

/* Encodes the n bytes at src into out, from its first byte, as trelk::Encode
 * into memory: *written receives the squish file's size. Fails with
 * TRELK_ERROR_OUTPUT_TOO_SMALL (value: the size the squish file needs;
 * *written 0) when it does not fit out_size bytes, which never happens with
 * trelk_encode_bound(n) of them. out may be null when out_size is 0. */
TRELK_API trelk_error trelk_encode_into(const void* src, size_t n, void* out, size_t out_size, size_t* written);

/* Decodes the squish file of n bytes at squish into out, as trelk::Decode
 * into memory: *written receives the bytes written. Fails as trelk_decode
 * does, and with TRELK_ERROR_OUTPUT_TOO_SMALL (value: the bytes written)
 * when the next chunk does not fit; the chunks before a failing one stay
 * written and *written counts them. out may be null when out_size is 0. */
TRELK_API trelk_error trelk_decode_into(const void* squish, size_t n, int decoder, void* out, size_t out_size,
                                        size_t* written);

/* ---- contexts that keep their threads ---- */

/* An encode context (trelk::Encoder): its worker threads are started by its
 * first call that needs them and kept until trelk_encoder_free, so later
 * calls start none. A decode context (trelk::Decoder) keeps its threads,
 * tables and buffers the same way, so a program that decodes many buffers
 * allocates nothing per call after the first. One context serves one thread
 * at a time. new: null when there is no memory; free: null is allowed. */
typedef struct trelk_encoder_ctx trelk_encoder_ctx;
typedef struct trelk_decoder_ctx trelk_decoder_ctx;

TRELK_API trelk_encoder_ctx* trelk_encoder_new(void);
TRELK_API void trelk_encoder_free(trelk_encoder_ctx* encoder);
/* As trelk_encode and trelk_encode_into, on `threads` threads. */
TRELK_API trelk_error trelk_encoder_encode(trelk_encoder_ctx* encoder, const void* src, size_t n, unsigned threads,
                                           void** out, size_t* out_size);
TRELK_API trelk_error trelk_encoder_encode_into(trelk_encoder_ctx* encoder, const void* src, size_t n,
                                                unsigned threads, void* out, size_t out_size, size_t* written);

TRELK_API trelk_decoder_ctx* trelk_decoder_new(void);
TRELK_API void trelk_decoder_free(trelk_decoder_ctx* decoder_ctx);
/* As trelk_decode and trelk_decode_into, on `threads` threads (the fast
 * decoder; the others run on one). */
TRELK_API trelk_error trelk_decoder_decode(trelk_decoder_ctx* decoder_ctx, const void* squish, size_t n, int decoder,
                                           unsigned threads, void** out, size_t* out_size);
TRELK_API trelk_error trelk_decoder_decode_into(trelk_decoder_ctx* decoder_ctx, const void* squish, size_t n,
                                                int decoder, unsigned threads, void* out, size_t out_size,
                                                size_t* written);

/* ---- a squish file in pieces ---- */

/* A stream decode context (trelk::DecodeStream): a squish file fed in pieces
 * of any size, its chunks' bytes handed out as they become whole. */
typedef struct trelk_dstream trelk_dstream;

/* A new context for a stream decoded with `decoder` on `threads` threads
 * (0: every processor; more than one only for the fast decoder); null when
 * there is no memory. An unknown decoder gives a context whose every decode
 * fails with TRELK_ERROR_INVALID_ARGUMENT (value 1, the decoder's place
 * here), until a reset names a known one. */
TRELK_API trelk_dstream* trelk_dstream_new(int decoder, unsigned threads);

/* Ends a context; null is allowed. */
TRELK_API void trelk_dstream_free(trelk_dstream* stream);

/* Starts a new stream on the context, keeping its memory; an unknown decoder
 * leaves the context failing as trelk_dstream_new says (value 2, the
 * decoder's place here). Null does nothing. */
TRELK_API void trelk_dstream_reset(trelk_dstream* stream, int decoder, unsigned threads);

/* The caller's buffers for one call: bytes are taken from in + in_pos and put
 * at out + out_pos, and both positions move past what was taken and given,
 * whatever they start at. */
typedef struct trelk_dstream_buffers {
  const void* in;
  size_t in_size;
  size_t in_pos;
  void* out;
  size_t out_size;
  size_t out_pos;
} trelk_dstream_buffers;

/* As trelk::DecodeStream::Decode: last is not 0 when the stream ends with
 * these input bytes. Returns when all input is taken and its bytes are handed
 * out, or when the output is full. Fails with TRELK_ERROR_INVALID_ARGUMENT
 * when in_pos > in_size or out_pos > out_size (value 2), touching neither. */
TRELK_API trelk_error trelk_dstream_decode(trelk_dstream* stream, trelk_dstream_buffers* buffers, int last);

/* Not 0 once the stream has ended without a failure and every byte is handed
 * out; 0 for null. */
TRELK_API int trelk_dstream_done(const trelk_dstream* stream);

/* ---- a source in pieces ---- */

/* Encoding from pieces, in two passes, as trelk::PieceEncoder (trelk.h says
 * why one pass cannot do it): trelk_pieces_count for every piece, then
 * trelk_pieces_header, then trelk_pieces_pack for the same pieces in the
 * same order, then trelk_pieces_finish. The bytes those three hand out, laid
 * end to end, are the squish file trelk_encode makes of the concatenation.
 * Each points *out at *out_size bytes the object holds, valid until its next
 * call; a failure gives none (*out_size 0) and the object must be reset.
 * threads: as trelk::EncodeOptions::threads (0: every processor); the
 * object keeps its threads. */
typedef struct trelk_pieces trelk_pieces;

/* Null when no memory can be had. */
TRELK_API trelk_pieces* trelk_pieces_new(unsigned threads);
TRELK_API trelk_error trelk_pieces_count(trelk_pieces* encoder, const void* piece, size_t n);
TRELK_API trelk_error trelk_pieces_header(trelk_pieces* encoder, const void** out, size_t* out_size);
TRELK_API trelk_error trelk_pieces_pack(trelk_pieces* encoder, const void* piece, size_t n, const void** out,
                                        size_t* out_size);
/* Also readies the object for another source. */
TRELK_API trelk_error trelk_pieces_finish(trelk_pieces* encoder, const void** out, size_t* out_size);
/* Forgets the source begun; null does nothing. */
TRELK_API void trelk_pieces_reset(trelk_pieces* encoder);
/* Null is allowed. */
TRELK_API void trelk_pieces_free(trelk_pieces* encoder);

#ifdef __cplusplus
}
#endif

#endif /* TRELK_TRELK_C_H */
