// Service description of the storage service's one SOAP operation,
// ExecuteStorageOperation. soapcpp2 compiles it at build time: the library
// takes the client side from it and the emulator the server side, so both
// speak exactly the same envelope.
//
//gsoap storage1 service name: StorageService
//gsoap storage1 service namespace: http://kivo.example/platform/client/Storage/2004/01
//gsoap storage1 service location: http://localhost:16992/StorageService
//gsoap storage1 service style: document
//gsoap storage1 service encoding: literal
//gsoap storage1 schema namespace: http://kivo.example/platform/client/Storage/2004/01
//gsoap storage1 schema form: qualified
//gsoap storage1 service method-action: ExecuteStorageOperation "http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation"

typedef unsigned int storage1__PT_USCORESTATUS;

struct xsd__base64Binary {
  unsigned char* __ptr;
  int __size;
};

struct storage1__ExecuteStorageOperationResponse {
  storage1__PT_USCORESTATUS Status 0 = 0;
  struct xsd__base64Binary Response 0;
};

int storage1__ExecuteStorageOperation(struct xsd__base64Binary Request,
                                      struct storage1__ExecuteStorageOperationResponse* response);
