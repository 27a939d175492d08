// The namespace table of the storage service, installed in the SOAP context
// before every call. Requests are written as SOAP 1.1; responses are also
// accepted in the W3C envelope, encoding and schema namespaces of any date,
// which covers SOAP 1.2.
#pragma once

#include "stdsoap2.h"

namespace kivo::transport {

constexpr char kStorageNamespaceUri[] = "http://kivo.example/platform/client/Storage/2004/01";

// The runtime takes a non-const table; it copies it into each context and
// writes only to the copy.
extern struct Namespace kStorageNamespaces[];

}  // namespace kivo::transport
