// The SOAP runtime's process-wide part: the fault and header serializers that
// the shared gSOAP runtime calls by name. soapcpp2 generates them from this
// (deliberately empty) description into libkivolib-soapenv, which the library
// and the emulator share, so that each program holds them exactly once.
