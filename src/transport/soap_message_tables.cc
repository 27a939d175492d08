#include "transport/soap_message_tables.h"

#include <cstring>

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

// The runtime's soap_free_temp on a context whose id and pointer tables are
// both empty: the same frees in the same order, the tables left as they are
// (their release would only store nulls over nulls).
void FreeTemporaryData(struct soap* soap) {
  FreeNamespaceStack(soap);
  while (soap->blist != nullptr) soap_end_block(soap, nullptr);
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

}  // namespace

bool IdTableEmpty(const struct soap* soap) {
  // Every bucket equals its successor and the first is null: all are null.
  return soap->iht[0] == nullptr &&
         std::memcmp(&soap->iht[0], &soap->iht[1], (SOAP_IDHASH - 1) * sizeof soap->iht[0]) == 0;
}

bool PointerTableEmpty(const struct soap* soap) { return soap->pblk == nullptr; }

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
