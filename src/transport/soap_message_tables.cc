#include "transport/soap_message_tables.h"

#include <cstring>
#include <ctime>

#include <openssl/err.h>

namespace kivo::transport {

namespace {

// The runtime's soap_free_ns: the namespace stack of the message read.
void FreeNamespaceStack(struct soap* soap) {
  for (struct soap_nlist* np = soap->nlist; np != nullptr;) {
    struct soap_nlist* next = np->next;
    SOAP_FREE(soap, np);
    np = next;
  }
  soap->nlist = nullptr;
}

// soap_end_block's frees of the innermost block list, on a context whose id
// table is empty: the runtime's walk of that table (to clear its entries'
// marks once no list is left) would find nothing.
void FreeBlockList(struct soap* soap) {
  struct soap_blist* b = soap->blist;
  for (struct soap_bhead* p = b->head; p != nullptr;) {
    struct soap_bhead* next = p->next;
    SOAP_FREE(soap, p);
    p = next;
  }
  soap->blist = b->next;
  SOAP_FREE(soap, b);
}

// soap_end_block on the innermost block list: the runtime's own call when
// the id table holds an entry.
void EndBlockList(struct soap* soap) {
  if (soap->blist == nullptr) return;
  if (!IdTableEmpty(soap)) {
    soap_end_block(soap, nullptr);
    return;
  }
  FreeBlockList(soap);
}

// The runtime's soap_free_temp on a context whose id and pointer tables are
// both empty: the same frees in the same order, the tables left as they are
// (their release would only store nulls over nulls).
void FreeTemporaryData(struct soap* soap) {
  FreeNamespaceStack(soap);
  while (soap->blist != nullptr) FreeBlockList(soap);
  for (struct soap_attribute* tp = soap->attributes; tp != nullptr;) {
    struct soap_attribute* next = tp->next;
    if (tp->value != nullptr) SOAP_FREE(soap, tp->value);
    SOAP_FREE(soap, tp);
    tp = next;
  }
  soap->attributes = nullptr;
#ifdef WITH_FAST
  if (soap->labbuf != nullptr) SOAP_FREE(soap, soap->labbuf);
  soap->labbuf = nullptr;
  soap->lablen = 0;
  soap->labidx = 0;
#endif
  if (struct Namespace* ns = soap->local_namespaces) {
    for (; ns->id != nullptr; ++ns) {
      if (ns->out != nullptr) {
        SOAP_FREE(soap, ns->out);
        ns->out = nullptr;
      }
    }
    SOAP_FREE(soap, soap->local_namespaces);
    soap->local_namespaces = nullptr;
  }
#ifndef WITH_LEANER
  while (soap->xlist != nullptr) {
    struct soap_xlist* next = soap->xlist->next;
    SOAP_FREE(soap, soap->xlist);
    soap->xlist = next;
  }
#endif
  soap->pidx = 0;  // as the pointer table's release leaves it
}

// The reading position, as both starts of a message reset it.
void ResetPosition(struct soap* soap, short part) {
  soap->ahead = 0;
  soap->peeked = 0;
  soap->level = 0;
  soap->part = part;
}

// The lists of DIME and MIME attachments, emptied (their parts are the
// context's managed memory, freed with it).
void ForgetAttachments(struct soap* soap) {
  soap->dime.list = nullptr;
  soap->dime.first = nullptr;
  soap->dime.last = nullptr;
  soap->mime.list = nullptr;
  soap->mime.first = nullptr;
  soap->mime.last = nullptr;
}

}  // namespace

void BeginSend(struct soap* soap) {
  soap->error = SOAP_OK;
  if (!soap->keep_alive) {
    soap->buflen = 0;
    soap->bufidx = 0;
  }
  soap->encoding = 0;
  soap->mode = 0;
  ResetPosition(soap, SOAP_END);
}

bool IdTableEmpty(const struct soap* soap) {
  // Every bucket equals its successor and the first is null: all are null.
  return soap->iht[0] == nullptr &&
         std::memcmp(&soap->iht[0], &soap->iht[1], (SOAP_IDHASH - 1) * sizeof soap->iht[0]) == 0;
}

bool PointerTableEmpty(const struct soap* soap) { return soap->pblk == nullptr; }

int EndSend(struct soap* soap) {
  if ((soap->mode & SOAP_IO) != SOAP_IO_STORE ||
      (soap->mode & (SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_ZLIB | SOAP_ENC_PLAIN)) != 0 ||
      soap->dime.list != nullptr || soap->blist == nullptr || soap->os != nullptr) {
    return soap_end_send(soap);
  }
  // No attachments in this mode: soap_end_send only forgets the lists.
  ForgetAttachments(soap);
  // soap_end_send_flush for a stored message: the HTTP header through the
  // buffer (the runtime steps its mode down to buffering for it), then each
  // stored block.
  if (soap_flush(soap)) return soap->error;
  soap->mode--;
  if (soap->status >= SOAP_POST) {
    soap->error =
        soap->fpost(soap, soap->endpoint, soap->host, soap->port, soap->path, soap->action, soap->blist->size);
  } else if (soap->status != SOAP_STOP) {
    soap->error = soap->fresponse(soap, soap->status, soap->blist->size);
  }
  if (soap->error || soap_flush(soap)) return soap->error;
  soap->mode++;
  for (char* p = soap_first_block(soap, nullptr); p != nullptr; p = soap_next_block(soap, nullptr)) {
    soap->error = soap->fsend(soap, p, soap_block_size(soap, nullptr));
    if (soap->error) {
      EndBlockList(soap);
      return soap->error;
    }
  }
  EndBlockList(soap);
#ifndef WITH_LEANER
  if (soap->fpreparefinalsend != nullptr && (soap->error = soap->fpreparefinalsend(soap)) != SOAP_OK) {
    return soap->error;
  }
#endif
  if ((soap->omode & SOAP_IO) == SOAP_IO_STORE && (soap->imode & SOAP_IO) != SOAP_IO_STORE) {
    soap->omode = (soap->omode & ~SOAP_IO) | (soap->imode & SOAP_IO);
  }
  soap->omode &= ~SOAP_SEC_WSUID;
  soap->count = 0;
  soap->part = SOAP_END;
  return SOAP_OK;
}

int BeginReceive(struct soap* soap, int firstByte) {
  // The byte comes from the hook only when the runtime keeps nothing read
  // before (it drops its buffer unless the connection is kept alive).
  const bool buffered = (soap->imode & SOAP_IO_KEEPALIVE) != 0 && soap->keep_alive != 0 && soap->bufidx < soap->buflen;
  const bool formHandler = (soap->imode & SOAP_ENC_PLAIN) != 0 && soap->fform != nullptr;
  if (firstByte != '<' || buffered || formHandler || !IdTableEmpty(soap) || !PointerTableEmpty(soap)) {
    return soap_begin_recv(soap);
  }
  soap->error = SOAP_OK;
#ifndef WITH_LEANER
  soap->recverror = SOAP_OK;
#endif
  FreeTemporaryData(soap);
  soap_set_local_namespaces(soap);
  soap->version = 0;
  if ((soap->imode & SOAP_IO) == SOAP_IO_CHUNK) {
    soap->imode &= ~SOAP_IO;
    soap->omode = (soap->omode & ~SOAP_IO) | SOAP_IO_CHUNK;
  }
  soap->imode &= ~(SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_ZLIB);
  soap->mode = soap->imode;
  if (!(soap->mode & SOAP_IO_KEEPALIVE)) soap->keep_alive = 0;
  if (!soap->keep_alive) soap->buflen = soap->bufidx = 0;
  soap->null = 0;
  soap->position = 0;
  soap->mustUnderstand = 0;
  soap->shaky = 0;
  ResetPosition(soap, SOAP_BEGIN_RECV);
  soap->count = 0;
  soap->length = 0;
  soap->cdata = 0;
  if (!(soap->mode & SOAP_ENC_PLAIN)) {
    *soap->endpoint = '\0';
    soap->action = nullptr;
    soap->fform = nullptr;
  }
  soap->header = nullptr;
  soap->fault = nullptr;
  soap->status = 0;
  soap->body = 1;
#ifndef WITH_LEANER
  soap->dom = nullptr;
  soap->dime.count = 0;
  soap->dime.chunksize = 0;
  soap->dime.buflen = 0;
  ForgetAttachments(soap);
  soap->mime.boundary = nullptr;
  soap->mime.start = nullptr;
#endif
#ifdef WITH_ZLIB
  soap->zlib_in = SOAP_ZLIB_NONE;
  soap->zlib_out = SOAP_ZLIB_NONE;
  if (soap->d_stream == nullptr) {
    soap->d_stream = static_cast<z_stream*>(SOAP_MALLOC(soap, sizeof(z_stream)));
    if (soap->d_stream == nullptr) return soap->error = SOAP_EOM;
    soap->d_stream->zalloc = Z_NULL;
    soap->d_stream->zfree = Z_NULL;
    soap->d_stream->opaque = Z_NULL;
    soap->d_stream->next_in = Z_NULL;
    soap->d_stream->msg = Z_NULL;
  }
  soap->d_stream->avail_in = 0;
  soap->d_stream->next_out = reinterpret_cast<Byte*>(soap->buf);
  soap->d_stream->avail_out = sizeof(soap->buf);
  soap->z_ratio_in = 1.0;
#endif
#ifdef WITH_OPENSSL
  if (soap->ssl != nullptr) ERR_clear_error();
#endif
#ifndef WITH_LEAN
  soap->start = static_cast<ULONG64>(std::time(nullptr));
#endif
#ifndef WITH_LEANER
  if (soap->fprepareinitrecv != nullptr && (soap->error = soap->fprepareinitrecv(soap)) != SOAP_OK) {
    return soap->error;
  }
#endif
  // The runtime reads the first character and puts it back; markup is
  // neither HTTP, nor attachments, nor compression, nor a byte order mark,
  // so that is all it does before the envelope.
  const soap_wchar c = soap_getchar(soap);
  soap_unget(soap, c);
  // The hook handed over another byte than the caller said: the message is
  // not what was begun.
  if (c != '<') return soap->error = SOAP_EOF;
  return SOAP_OK;
}

int EndReceive(struct soap* soap) {
  if ((soap->mode & (SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_ZLIB)) != 0 || (soap->mode & SOAP_IO) == SOAP_IO_CHUNK ||
      soap->xlist != nullptr || !IdTableEmpty(soap)) {
    return soap_end_recv(soap);
  }
  soap->part = SOAP_END;
#ifndef WITH_LEAN
  soap->wsuid = nullptr;
  soap->c14nexclude = nullptr;
  soap->c14ninclude = nullptr;
#endif
#ifndef WITH_LEANER
  soap->ffilterrecv = nullptr;
  soap->dime.list = soap->dime.first;
  soap->dime.first = nullptr;
  soap->dime.last = nullptr;
  soap->mime.list = soap->mime.first;
  soap->mime.first = nullptr;
  soap->mime.last = nullptr;
  soap->mime.boundary = nullptr;
#endif
  // The runtime resolves forward references here: with no id entered there
  // is none, and its resolution ends with SOAP_OK.
  FreeNamespaceStack(soap);
#ifndef WITH_LEANER
  if (soap->fpreparefinalrecv != nullptr) return soap->error = soap->fpreparefinalrecv(soap);
#endif
  return SOAP_OK;
}

void EndExchange(struct soap* soap) {
  if (soap_check_state(soap)) return;
  if (!IdTableEmpty(soap) || !PointerTableEmpty(soap)) {
    soap_end(soap);
    return;
  }
  FreeTemporaryData(soap);
  soap_dealloc(soap, nullptr);
  while (soap->clist != nullptr) {
    struct soap_clist* next = soap->clist->next;
    SOAP_FREE(soap, soap->clist);
    soap->clist = next;
  }
  (void)soap_closesock(soap);
}

}  // namespace kivo::transport
