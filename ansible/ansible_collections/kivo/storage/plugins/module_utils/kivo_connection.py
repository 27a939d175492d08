# How a kivo.storage module reaches a device: the connection options every
# single-device module shares (documented in plugins/doc_fragments/connection.py),
# the kivolib Session they open, and the one way a failure of the binding
# becomes a failed task. The fleet module shares the credentials and the
# failure record but not the url.
from __future__ import annotations

import dataclasses
import traceback
import uuid
from urllib.parse import urlsplit

from ansible.module_utils.basic import AnsibleModule, env_fallback, missing_required_lib

try:
    import kivolib
except ImportError:
    kivolib = None
    KIVOLIB_IMPORT_ERROR = traceback.format_exc()
else:
    KIVOLIB_IMPORT_ERROR = None

# kivo's own identity: blocks are kept per application, so modules and kivo
# runs that share it see the same blocks.
DEFAULT_IDENTITY = {'vendor': 'kivolib', 'name': 'kivo', 'version': '1'}

IDENTITY_OPTIONS = dict(
    vendor=dict(type='str', default=DEFAULT_IDENTITY['vendor']),
    name=dict(type='str', default=DEFAULT_IDENTITY['name']),
    version=dict(type='str', default=DEFAULT_IDENTITY['version']),
)


def credential_argument_spec():
    """The log-on options the fleet module shares with the others."""
    return dict(
        user=dict(type='str', fallback=(env_fallback, ['KIVO_USER'])),
        password=dict(type='str', no_log=True, fallback=(env_fallback, ['KIVO_PASSWORD'])),
        ca_file=dict(type='path'),
        identity=dict(type='dict', options=IDENTITY_OPTIONS),
    )


def connection_argument_spec():
    argspec = credential_argument_spec()
    argspec.update(
        url=dict(type='str', fallback=(env_fallback, ['KIVO_URL'])),
        cert=dict(type='path'),
        cert_name=dict(type='str'),
        kerberos=dict(type='bool', default=False),
        host_uuid=dict(type='str'),
        timeout=dict(type='float'),
        connect_timeout=dict(type='float'),
    )
    return argspec


CONNECTION_MUTUALLY_EXCLUSIVE = [('cert', 'cert_name')]


def new_module(options, mutually_exclusive=()):
    """The AnsibleModule of a single-device module: the connection options
    and the module's own, check mode supported."""
    argspec = connection_argument_spec()
    argspec.update(options)
    return AnsibleModule(argument_spec=argspec, supports_check_mode=True,
                         mutually_exclusive=CONNECTION_MUTUALLY_EXCLUSIVE + list(mutually_exclusive))


def require_kivolib(module):
    if kivolib is None:
        module.fail_json(msg=missing_required_lib('kivolib (the KivoLib Python binding)'),
                         exception=KIVOLIB_IMPORT_ERROR)


def identity_tuple(params):
    identity = dict(DEFAULT_IDENTITY)
    identity.update({k: v for k, v in (params.get('identity') or {}).items() if v is not None})
    return (identity['vendor'], identity['name'], identity['version'])


def _positive_seconds(module, name):
    value = module.params.get(name)
    if value is not None and value <= 0:
        module.fail_json(msg='%s must be a number of seconds above 0, not %s' % (name, value))
    return value


def refuse_user_information(module, url, what='url'):
    """Fails for a URL with a user name or password in it (user:secret@host):
    the URL is shown in logs and results, so its password is first added to
    the values Ansible masks, and the message does not repeat it."""
    if not url or '@' not in url:
        return
    try:
        parts = urlsplit(url)
    except ValueError:
        return
    if parts.username is None and parts.password is None:
        return
    userinfo = parts.netloc.rpartition('@')[0]
    for secret in (userinfo, userinfo.partition(':')[2]):
        if secret:
            module.no_log_values.add(secret)
    module.fail_json(msg='%s holds user information (user:password@host): give the user and the password '
                         'as options, and the URL without them' % what)


def open_session(module):
    """A kivolib.Session for the module's connection options, not yet registered."""
    require_kivolib(module)
    p = module.params
    refuse_user_information(module, p.get('url'))
    host_uuid = None
    if p.get('host_uuid'):
        try:
            host_uuid = uuid.UUID(p['host_uuid'])
        except ValueError:
            module.fail_json(msg='host_uuid is not a host identifier: %r' % p['host_uuid'])
    url = p.get('url') or None
    user, password = p.get('user'), p.get('password')
    if p.get('kerberos') or url is None:
        # Kerberos needs neither; the local channel carries no credentials.
        user = password = None
    return kivolib.Session(
        url=url,
        user=user,
        password=password,
        identity=identity_tuple(p),
        host_uuid=host_uuid,
        ca_file=p.get('ca_file'),
        cert=p.get('cert'),
        cert_name=p.get('cert_name'),
        kerberos=bool(p.get('kerberos')),
        connect_timeout=_positive_seconds(module, 'connect_timeout'),
        timeout=_positive_seconds(module, 'timeout'),
    )


def error_record(err):
    """What a task returns about a failure: the class, the library's name and
    code, its sentence, what was being done and the exchange's detail. Built
    from the binding's error alone, which never carries a secret."""
    record = {'class': type(err).__name__}
    for attr in ('code', 'name', 'text', 'operation', 'network_error', 'device_status', 'bytes_done'):
        value = getattr(err, attr, None)
        if value is not None:
            record[attr] = int(value) if isinstance(value, int) else str(value)
    detail = getattr(err, 'detail', None)
    if detail is not None and dataclasses.is_dataclass(detail):
        record['detail'] = dataclasses.asdict(detail)
    return record


def is_kivo_error(err):
    return kivolib is not None and isinstance(err, kivolib.KivoError)


def fail_with(module, err, doing, **result):
    """Fails the task for an exception of the binding (or a plain refusal of
    the module's own, a ValueError). `doing` says what the task was at."""
    if is_kivo_error(err):
        module.fail_json(msg='%s: %s' % (doing, err), error=error_record(err), **result)
    if isinstance(err, (ValueError, TypeError)):
        module.fail_json(msg='%s: %s' % (doing, err), **result)
    module.fail_json(msg='%s: unexpected %s: %s' % (doing, type(err).__name__, err),
                     exception=traceback.format_exc(), **result)


def run_in_session(module, doing, work):
    """Registers, returns work(session) and unregisters; any failure on the
    way fails the task (see fail_with)."""
    session = open_session(module)
    try:
        with session as s:
            return work(s)
    except Exception as e:  # every failure of the binding or of ours becomes the task's
        fail_with(module, e, doing)


def exit_with(module, result):
    """Ends the module with `result`, its 'diff' kept only in diff mode."""
    diff = result.pop('diff', None)
    if module._diff and diff is not None:
        result['diff'] = diff
    module.exit_json(**result)
