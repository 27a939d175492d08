// The start and end of a message sent and of one received and the end of
// an exchange, as the runtime's soap_begin, soap_end_send, soap_begin_recv,
// soap_end_recv and soap_end do them, without walking the runtime's id table
// (1999 buckets) and pointer table (4096) when they are empty. The runtime
// walks each several times per exchange whether or not anything was entered,
// and a response without id or href attributes enters nothing: for a small
// call those walks were a third of the client's instructions. A table that
// holds anything (a peer's ids, hrefs, forward references) takes the
// runtime's own path, so such a response is resolved and freed as before.
#pragma once

#include "KivoSoapClientH.h"

namespace kivo::transport {

// Whether the context's table of parsed ids holds no entry; exact (it looks
// at every bucket, as a comparison of memory, not a walk of lists).
bool IdTableEmpty(const struct soap* soap);

// Whether the context's table of serialized pointers holds no entry: its
// entries live in blocks that the runtime allocates with the first one and
// frees with the table, so no block means no entry.
bool PointerTableEmpty(const struct soap* soap);

// soap_begin's resets for the next message, without its soap_free_temp:
// valid on a context whose previous exchange ended with soap_end or
// EndExchange (or that is new), where both tables are empty and the
// temporary data is free. (soap_begin also sets an empty encoding style,
// which the sender replaces at once.)
void BeginSend(struct soap* soap);

// soap_end_send: the same result, soap->error and bytes handed to the
// context's send hook. A message stored whole (SOAP_IO_STORE) without
// attachments or compression is ended here; whatever else, by the runtime.
int EndSend(struct soap* soap);

// What BeginReceive is told when the first byte of the message is not known.
constexpr int kFirstByteUnknown = -1;

// soap_begin_recv: the same result, soap->error and state. firstByte is the
// byte that the context's receive hook (soap->frecv) hands over first, as the
// caller knows it from where the hook reads (kFirstByteUnknown if it does
// not). A message that starts with markup, read on a context whose tables
// are empty and whose buffer holds nothing of it, is begun here; any other
// (text, a byte order mark, compression, attachments, an unknown start)
// takes the runtime's own call.
int BeginReceive(struct soap* soap, int firstByte);

// soap_end_recv: the same result, soap->error and state; the runtime's own
// call whenever the message used anything beyond plain XML (attachments,
// compression, chunks) or the id table holds an entry.
int EndReceive(struct soap* soap);

// soap_end: frees the exchange's temporary data and managed memory and
// closes the socket; the runtime's own call when either table holds an
// entry.
void EndExchange(struct soap* soap);

}  // namespace kivo::transport
