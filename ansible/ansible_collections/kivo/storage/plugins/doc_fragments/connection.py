# The options every single-device module of kivo.storage shares: where the
# device is and how to log on to it. The code that reads them is
# plugins/module_utils/kivo_connection.py; keep the two in step.
from __future__ import annotations


class ModuleDocFragment:
    DOCUMENTATION = r'''
options:
  url:
    description:
      - The device's storage service URL, for example C(https://bmc01.example:16993/StorageService).
      - Omitted (and C(KIVO_URL) unset), the module works on the device of the machine it runs on,
        over the local channel; I(user) and I(password) are not used then.
      - A URL that holds a user name or a password is refused.
      - If not set, the environment variable C(KIVO_URL) is used, as kivo does.
    type: str
  user:
    description:
      - The user name on the device.
      - If not set, the environment variable C(KIVO_USER) is used.
    type: str
  password:
    description:
      - The user's password. It is never logged, returned or shown in C(--diff) output.
      - If not set, the environment variable C(KIVO_PASSWORD) is used.
    type: str
  ca_file:
    description:
      - A PEM bundle of the certificates trusted for the device's HTTPS, in place of the system's store.
    type: path
  cert:
    description:
      - A client certificate for HTTPS, a PEM file holding the certificate and its key.
      - Mutually exclusive with I(cert_name).
    type: path
  cert_name:
    description:
      - A client certificate from the certificate store, by its display name.
      - Mutually exclusive with I(cert).
    type: str
  kerberos:
    description:
      - Log on as the current Kerberos user. I(user) and I(password) (also those from the environment)
        are not used then.
    type: bool
    default: false
  identity:
    description:
      - The application identity the module registers with. The device keeps blocks and groups per
        application, so the same identity finds the same blocks again.
      - The default is kivo's own identity, so that C(kivo blocks) shows what the modules made and the
        other way round.
    type: dict
    suboptions:
      vendor:
        description: First identity string (at most 64 UTF-8 bytes).
        type: str
        default: kivolib
      name:
        description: Second identity string.
        type: str
        default: kivo
      version:
        description: Third identity string.
        type: str
        default: '1'
  host_uuid:
    description:
      - Register with this host identifier (as C(kivo host-id) prints it) in place of the machine's own.
    type: str
  timeout:
    description:
      - Seconds one exchange with the device may take in all. Default the library's.
    type: float
  connect_timeout:
    description:
      - Seconds the connection to the device may take. Default the library's.
    type: float
requirements:
  - the kivolib Python package and libkivolib.so on the machine the module runs on
  - "for I(url) omitted: the machine's own device and its local channel"
notes:
  - Errors of the device or the library fail the task with C(error), naming the error's class, the
    library's name of its code, the code and its text; a password never appears in it.
  - A URL naming this machine's own address (for example C(127.0.0.1)) is taken by the library to mean
    this machine's device, which it asks over the local channel first.
'''
